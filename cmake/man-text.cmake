# A manual page as plain UTF-8 text, for the Windows zip, whose users have no man(1):
#   cmake -DGROFF=... -DPAGE=dravlik.1 -DOUT=dravlik.1.txt -P man-text.cmake
# No escape sequences or overstriking (-P-cbou) and no hyphenation (-rHY=0), so that any text
# editor shows it as it reads. groff's warnings fail the build, as in the package's checks,
# except that a line it cannot fill to the margin without hyphenating is left ragged.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
    ${GROFF} -man -rHY=0 -Tutf8 -P-cbou -ww -Wbreak ${PAGE}
  OUTPUT_FILE ${OUT}
  ERROR_VARIABLE warnings
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  file(REMOVE ${OUT})
  message(FATAL_ERROR "groff ${PAGE}: status ${status}: ${warnings}")
endif()
