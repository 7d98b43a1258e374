# SPDX-License-Identifier: Apache-2.0
# Runs one scenario twice, each time in a fresh root, and requires exit
# code 0 (every expectation met, nothing left at unload) and the same
# output byte for byte.  Also --check must accept it.
foreach(var TARNSIM SCENARIO WORK_DIR SEED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${TARNSIM} --check ${SCENARIO} RESULT_VARIABLE check_code ERROR_VARIABLE check_err)
if(NOT check_code EQUAL 0)
  message(FATAL_ERROR "--check refused ${SCENARIO}: ${check_err}")
endif()

foreach(run 1 2)
  file(REMOVE_RECURSE ${WORK_DIR}/root${run})
  execute_process(COMMAND ${TARNSIM} --root ${WORK_DIR}/root${run} --seed ${SEED} ${SCENARIO}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out${run} ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "run ${run} of ${SCENARIO} exited with ${code}:\n${err}\n${out${run}}")
  endif()
endforeach()

if(NOT out1 STREQUAL out2)
  file(WRITE ${WORK_DIR}/run1.txt "${out1}")
  file(WRITE ${WORK_DIR}/run2.txt "${out2}")
  message(FATAL_ERROR "two runs of ${SCENARIO} differ: compare ${WORK_DIR}/run1.txt and run2.txt")
endif()
message(STATUS "${SCENARIO}: two identical runs, every expectation met")
