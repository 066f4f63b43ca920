# Applies DEVSTATD_SANITIZE to every target of the project.
if(DEVSTATD_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(DEVSTATD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT DEVSTATD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DEVSTATD_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Fuzz builds instrument every library for coverage; the fuzz targets link
# libFuzzer itself.
if(DEVSTATD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
