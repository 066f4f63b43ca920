# cmake -DCXX=<compiler> -DDIRS=<file with a library's include directories>
#       -DOWN=<header> -DHIDDEN=<header;...> -P CheckLayering.cmake
# Run in a directory without headers: the compiler looks for a forced include
# in its working directory first.
file(READ ${DIRS} dirs)
set(flags)
foreach(dir IN LISTS dirs)
  list(APPEND flags -I${dir})
endforeach()

# Compiles an empty source with `header` included first.
function(compile header rc_var out_var)
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only ${flags} -include ${header} -x c++ /dev/null
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${rc_var} ${rc} PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(failed FALSE)
compile(${OWN} rc out)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "${OWN}, a header of the library itself, does not compile:\n${out}")
  set(failed TRUE)
endif()
foreach(header IN LISTS HIDDEN)
  compile(${header} rc out)
  string(REPLACE "." "\\." pattern "${header}")
  if(rc EQUAL 0)
    message(SEND_ERROR "${header} is visible to the library")
    set(failed TRUE)
  elseif(NOT out MATCHES "'?${pattern}'?:? (No such file or directory|file not found)")
    message(SEND_ERROR "${header} failed for another reason than not being found:\n${out}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "layering check failed")
endif()
