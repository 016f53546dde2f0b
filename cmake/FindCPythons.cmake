# quorindale_find_cpythons(<out>): every CPython >= 3.12 that has its headers,
# one per minor version: python3.12, python3.13, python3.14 and python3 on
# PATH first, then pyenv's versions.
function(quorindale_find_cpythons out)
  set(candidates)
  foreach(name python3.12 python3.13 python3.14 python3)
    find_program(program ${name} NO_CACHE)
    if(program)
      list(APPEND candidates ${program})
    endif()
    unset(program)
  endforeach()
  set(pyenv_root $ENV{PYENV_ROOT})
  if(NOT pyenv_root)
    set(pyenv_root $ENV{HOME}/.pyenv)
  endif()
  file(GLOB pyenv_pythons ${pyenv_root}/versions/*/bin/python3)
  list(APPEND candidates ${pyenv_pythons})

  set(found)
  set(versions)
  foreach(python IN LISTS candidates)
    # A pyenv shim for a version that is not active fails here, and is skipped.
    execute_process(
      COMMAND ${python} -c "import os, sys, sysconfig
header = os.path.join(sysconfig.get_paths()['include'], 'Python.h')
if sys.version_info >= (3, 12) and os.path.exists(header):
    print('%d.%d' % sys.version_info[:2])"
      OUTPUT_VARIABLE version RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND version AND NOT version IN_LIST versions)
      list(APPEND versions ${version})
      list(APPEND found ${python})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
