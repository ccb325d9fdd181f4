# check_host(HOST CLI WORK): runs an example host in the fresh directory WORK
# and checks its files against the program CLI. The host writes a signature
# file, a user file and a decrypted copy from credentials and a key text on
# its standard input; the copy must equal the input, and the program must
# open the user file with the same credentials, refuse it with others, and
# make the same signature file from the same key text.

cmake_minimum_required(VERSION 3.17)

function(run_checked)
  cmake_parse_arguments(PARSE_ARGV 0 run "" "DIR;INPUT;RESULT;OUTPUT" "COMMAND")
  execute_process(COMMAND ${run_COMMAND}
    WORKING_DIRECTORY ${run_DIR}
    INPUT_FILE ${run_INPUT}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT "${rc}" STREQUAL "${run_RESULT}")
    message(FATAL_ERROR "${run_COMMAND}\nexited with ${rc}, not ${run_RESULT}\n"
                        "stdout: ${out}\nstderr: ${err}")
  endif()
  if(run_OUTPUT)
    set(${run_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_same a b)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${a} and ${b} differ")
  endif()
endfunction()

function(check_host host cli work)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})

  # Input with several lines, blanks and a line with no newline at its end.
  string(REPEAT "line of the protected file\n\tindented\n\n" 200 body)
  file(WRITE ${work}/input.txt "${body}last line")
  file(WRITE ${work}/host-stdin "alice\ns3cret pass\ncorrect horse battery staple\n")
  file(WRITE ${work}/login-stdin "alice\ns3cret pass\n")
  file(WRITE ${work}/wrong-stdin "alice\nguessed\n")
  file(WRITE ${work}/key-stdin "correct horse battery staple\n")

  run_checked(COMMAND ${host} key.sig alice.bin input.txt copy.txt
    DIR ${work} INPUT ${work}/host-stdin RESULT 0 OUTPUT out)
  if(NOT out STREQUAL "Wrote key.sig, alice.bin and copy.txt.\n")
    message(FATAL_ERROR "unexpected output of ${host}: ${out}")
  endif()
  expect_same(${work}/input.txt ${work}/copy.txt)

  run_checked(COMMAND ${cli} -t key.sig --user alice.bin --file cli-copy.txt
    DIR ${work} INPUT ${work}/login-stdin RESULT 0)
  expect_same(${work}/input.txt ${work}/cli-copy.txt)

  run_checked(COMMAND ${cli} -t key.sig --user alice.bin --file refused.txt
    DIR ${work} INPUT ${work}/wrong-stdin RESULT 1 OUTPUT out)
  if(NOT out MATCHES "The password or login is incorrect!" OR EXISTS ${work}/refused.txt)
    message(FATAL_ERROR "other credentials were not refused: ${out}")
  endif()

  run_checked(COMMAND ${cli} --sig cli.sig DIR ${work} INPUT ${work}/key-stdin RESULT 0)
  expect_same(${work}/key.sig ${work}/cli.sig)
endfunction()
