# The installed manual page formats without a single warning, through groff
# and as man renders it, carries the project version in its title line, and
# explains every message and the environment. The plain-text rendering
# committed beside its source, for readers without man, says the same.

cmake_minimum_required(VERSION 3.17)

find_program(GROFF groff)
find_program(MAN man)
if(NOT GROFF)
  message("${SKIP_MARKER} groff is not installed (Debian package groff-base)")
  return()
endif()
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "^\\.TH OSKEL-CRYPTOR 1 [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] \"oskel-cryptor ${VERSION}\" ")
  message(FATAL_ERROR "the title line names no date or not version ${VERSION}: ${title}")
endif()
execute_process(COMMAND ${GROFF} -ww -z -man ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "groff -ww -z -man reports (${rc}):\n${out}${err}")
endif()

if(NOT MAN)
  message("${SKIP_MARKER} man is not installed (Debian package man-db); groff found no warnings")
  return()
endif()
set(ENV{MANWIDTH} 80)
set(ENV{MANPAGER} cat)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND ${MAN} --warnings=w -l ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "man -l ${PAGE} reports (${rc}):\n${err}")
endif()
foreach(section IN ITEMS NAME SYNOPSIS DESCRIPTION OPTIONS DIAGNOSTICS "EXIT STATUS"
                         ENVIRONMENT FILES "SECURITY NOTES" EXAMPLES AUTHORS
                         "REPORTING BUGS" COPYRIGHT "SEE ALSO")
  if(NOT out MATCHES "\n${section}\n")
    message(FATAL_ERROR "the rendered page has no section ${section}")
  endif()
endforeach()

# Every message the program prints is explained.
string(REGEX REPLACE "[ \n]+" " " flat "${out}")
foreach(message IN ITEMS "File read error!" "Key read error!"
    "The password was repeated incorrectly!" "The file is in the wrong format!"
    "The password or login is incorrect!" "Verification error! Request the data again."
    "Unknown option \"" "No input file!" "No input option!" TMPDIR secure_getenv)
  string(FIND "${flat}" "${message}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the page does not explain \"${message}\"")
  endif()
endforeach()

# The committed text is the page as man renders it in plain ASCII, 80
# columns wide, without hyphenation or justification. Another groff breaks
# some lines elsewhere, so only the characters are compared, every blank
# left out, and the footer (the build's date) with it.
set(ENV{LC_ALL} C)
execute_process(COMMAND ${MAN} --nh --nj -E ascii -l ${PAGE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE ascii ERROR_VARIABLE err)
file(READ ${TEXT} text)
foreach(var ascii text)
  string(REGEX REPLACE "\n[^\n]*\n*$" "" ${var} "${${var}}")
  string(REGEX REPLACE "[ \t\n]+" "" ${var} "${${var}}")
endforeach()
if(NOT rc EQUAL 0 OR NOT ascii STREQUAL text)
  message(FATAL_ERROR "${TEXT} is not the page as built; write it again with\n"
    "  MANWIDTH=80 MANPAGER=cat LC_ALL=C man --nh --nj -E ascii -l build/default/man/oskel-cryptor.1 "
    "> man/oskel-cryptor.1.txt")
endif()
