# The project's own targets build with a strict warning set. Whether a
# warning stops the build is a choice: the test, sanitizer and CI builds turn
# MIREVANE_WERROR on; a user's build leaves it off, so that a compiler newer
# or older than the ones we test with cannot break it with a warning of its
# own.
option(MIREVANE_WERROR "Treat compiler warnings in the project's own code as errors" OFF)

add_library(mirevane_warnings INTERFACE)
target_compile_options(mirevane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  $<$<BOOL:${MIREVANE_WERROR}>:-Werror>)
