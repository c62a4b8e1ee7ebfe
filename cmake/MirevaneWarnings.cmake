# Warnings are errors for the project's own targets.
add_library(mirevane_warnings INTERFACE)
target_compile_options(mirevane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)
