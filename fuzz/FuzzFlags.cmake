# Included by the top CMakeLists.txt before any target when VT_FUZZ is on: the whole tree
# is built with coverage for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VT_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
if(VT_SANITIZE)
  message(FATAL_ERROR "VT_FUZZ brings its own sanitizers; leave VT_SANITIZE off")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
