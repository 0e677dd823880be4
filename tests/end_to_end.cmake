# The program against a real Icecast server, real listeners and a real terminal.
#
# torvane_e2e_cases(<file.py> <case>...) registers one ctest test per case,
# named <file stem>.<case>, run as `python3 <file.py> <case>` with the
# program's path in TORVANE_BIN. Cases run side by side under ctest -j;
# exit status 77 marks a case skipped.
function(torvane_e2e_cases file)
  get_filename_component(stem ${file} NAME_WE)
  foreach(case IN LISTS ARGN)
    add_test(NAME ${stem}.${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${case})
    set_tests_properties(${stem}.${case} PROPERTIES
      ENVIRONMENT "TORVANE_BIN=${TORVANE_BIN};PYTHONDONTWRITEBYTECODE=1"
      SKIP_RETURN_CODE 77
      TIMEOUT 180)
  endforeach()
endfunction()

torvane_e2e_cases(icecast_stream.py
  listed_in_status)
