# An example host built in the tree: its files open with the program.

cmake_minimum_required(VERSION 3.17)

include(${CMAKE_CURRENT_LIST_DIR}/../host/host_check.cmake)
check_host(${HOST} ${CLI} ${WORK})
