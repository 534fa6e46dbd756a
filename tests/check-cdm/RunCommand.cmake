# Runs widevined-check-cdm once and checks its exit status and output, which
# add_test alone cannot do together (a pass regex ignores the status).
#   cmake -DCOMMAND=<emulator;binary;args> -DEXPECT_STATUS=N -DEXPECT_OUTPUT=<regex> -P RunCommand.cmake
execute_process(COMMAND ${COMMAND}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status STREQUAL EXPECT_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\n${output}${errors}")
endif()
if(NOT output MATCHES "${EXPECT_OUTPUT}")
  message(FATAL_ERROR "output does not match '${EXPECT_OUTPUT}':\n${output}${errors}")
endif()
