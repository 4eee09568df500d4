# The README's first examples are the programs in examples/, word for word,
# and they do what the README says: notes adds one note per run, words
# counts the words of every run.
#
#   cmake -DSOURCE_DIR=<root> -DNOTES=<exe> -DWORDS=<exe> -DWORK=<dir> -P readme_examples.cmake
file(READ ${SOURCE_DIR}/README.md readme)
foreach(example notes.c words.cpp)
  file(READ ${SOURCE_DIR}/examples/${example} text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show examples/${example} as it is")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(run 1 2 3)
  execute_process(COMMAND ${NOTES} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "notes, run ${run}: exit status ${rc}")
  endif()
endforeach()
if(NOT out STREQUAL "run 3\nrun 2\nrun 1\n")
  message(FATAL_ERROR "notes after three runs printed:\n${out}")
endif()
execute_process(COMMAND ${WORDS} a b a WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
execute_process(COMMAND ${WORDS} b WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc2 OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT out STREQUAL "a 2\nb 2\n")
  message(FATAL_ERROR "words after two runs (exit status ${rc}, ${rc2}) printed:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "the README's examples are the built ones and do what it says")
