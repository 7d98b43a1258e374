# SPDX-License-Identifier: Apache-2.0
# Same seed twice: the same output; another seed: different output.
foreach(seed_run "1;a" "1;b" "2;c")
  list(GET seed_run 0 seed)
  list(GET seed_run 1 tag)
  file(REMOVE_RECURSE ${WORK_DIR}/root-${tag})
  execute_process(COMMAND ${TARNSIM} --root ${WORK_DIR}/root-${tag} --seed ${seed} ${SCENARIO}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out_${tag} ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "seed ${seed} exited with ${code}:\n${err}\n${out_${tag}}")
  endif()
endforeach()
if(NOT out_a STREQUAL out_b)
  message(FATAL_ERROR "two runs with seed 1 differ")
endif()
if(out_a STREQUAL out_c)
  message(FATAL_ERROR "seeds 1 and 2 gave the same output: the seed reaches nothing")
endif()
