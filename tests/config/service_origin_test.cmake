cmake_minimum_required(VERSION 3.25)
# The configure-time check of MIREVANE_SERVICE_ORIGIN: each accepted value
# and its normal form, and each refused value with a word of its reason.
#
#   cmake -P service_origin_test.cmake            runs the table
#   cmake -DVALUE=<origin> -P ...                 prints one normal form
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/MirevaneServiceOrigin.cmake)

if(DEFINED VALUE)
  mirevane_normalise_origin("${VALUE}" normal)
  message("NORMAL=${normal}")
  return()
endif()

set(accepted
  "http://127.0.0.1:8787|http://127.0.0.1:8787"
  "https://Chat.Example.com:443|https://chat.example.com"
  "HTTPS://chat.example.com/|https://chat.example.com"
  "http://chat.example.com:80|http://chat.example.com"
  "http://chat.example.com:443|http://chat.example.com:443"
  "https://chat.example.com:00443|https://chat.example.com"
  "https://chat.example.com:8443|https://chat.example.com:8443"
  "http://[::1]:8080|http://[::1]:8080"
  "https://xn--fa-hia.de|https://xn--fa-hia.de")
set(refused
  "chat.example.com|scheme"
  "ftp://chat.example.com|scheme"
  "https://user:secret@chat.example.com|user information"
  "https://chat.example.com/admin|path"
  "https://chat.example.com//|path"
  "https://chat.example.com?x=1|query"
  "https://chat.example.com#top|fragment"
  "https://|host"
  "https://chat.example.com:|empty port"
  "https://chat.example.com:65536|65535"
  "https://chat.example.com:12345678901234567890|65535"
  "https://chat.example.com:80a|host"
  "https://chat example.com|host"
  "https://faß.de|xn--"
  "https://chat..example.com|not a valid host")

set(failures 0)
foreach(case IN LISTS accepted refused)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 input)
  list(GET parts 1 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DVALUE=${input}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err} ")
  if(case IN_LIST accepted)
    string(FIND "${err}" "NORMAL=${expected} " at)
    set(wrong "should become '${expected}'")
    if(status EQUAL 0 AND NOT at EQUAL -1)
      continue()
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    set(wrong "should be refused naming '${expected}'")
    if(NOT status EQUAL 0 AND NOT at EQUAL -1)
      continue()
    endif()
  endif()
  message(SEND_ERROR "'${input}' ${wrong}: ${err}")
  math(EXPR failures "${failures} + 1")
endforeach()
list(LENGTH accepted a)
list(LENGTH refused r)
message("service origins: ${a} accepted, ${r} refused, ${failures} wrong")
