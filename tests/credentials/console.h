// Runs obtain_credentials in this process with given bytes on standard input
// and captures what it writes to standard output.
#ifndef OSKEL_TEST_CREDENTIALS_CONSOLE_H
#define OSKEL_TEST_CREDENTIALS_CONSOLE_H

#include <gtest/gtest.h>

#include <string>

#include "credentials/credentials.h"
#include "support/files.h"

namespace oskel_test {

struct obtained {
  int result = -1;
  std::string out;   // everything written to standard output
  std::string rest;  // what stayed unread on standard input
  oskel::credentials creds{};
};

// Puts `input` on standard input (a fresh stream, no end-of-input flag),
// calls obtain_credentials with stdout sent to a file, then reads what is
// left of standard input.
obtained obtain(oskel::credential_use use, const std::string &input);

// The same on standard input as it stands, with whatever its stream holds.
obtained obtain_from_stdin(oskel::credential_use use);

// Resets the mode state to its start (console mode, user flag 0, no host
// texts) and leaves standard input on /dev/null afterwards.
class credentials_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace oskel_test

#endif
