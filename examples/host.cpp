// A C++ host that embeds the oskel module through API mode.
//
//   oskel-example-cxx KEY_FILE USER_FILE INPUT OUTPUT
//
// Does what the C example does: reads the login, the password and the
// signature key text as three lines from standard input, writes the
// signature file, encrypts INPUT into the user file and decrypts it again
// into OUTPUT. API mode is left on every path out of the block that uses it.
// Written in C++11, so it builds with every C++ standard a host may use.
#include <oskel/oskel.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// API mode for as long as it lives, with the host's login and password.
// The module keeps references to the three texts, so they must outlive it.
struct api_session {
  api_session(const std::string &login, const std::string &password,
              const std::string &datakey) {
    __set_api_mode(login.c_str(), password.c_str(), datakey.c_str());
    __use_users(1);
  }
  api_session(const api_session &) = delete;
  api_session &operator=(const api_session &) = delete;
  ~api_session() { __api_detach(); }
};

// Zeroes a secret in a way the compiler keeps.
void wipe(std::string &s) {
  if (s.empty()) return;
  volatile char *p = &s[0];
  std::fill_n(p, s.size(), 0);
  s.clear();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " KEY_FILE USER_FILE INPUT OUTPUT\n";
    return 2;
  }
  const char *key_file = argv[1], *user_file = argv[2];
  const char *input = argv[3], *output = argv[4];

  std::string login, password, datakey;
  if (!std::getline(std::cin, login) || !std::getline(std::cin, password) ||
      !std::getline(std::cin, datakey)) {
    std::cerr << argv[0] << ": expected three lines on standard input: "
                            "login, password, signature key text\n";
    return 2;
  }

  int rc;
  {
    api_session session(login, password, datakey);
    // Each call prints its own error line and returns 1 on failure.
    rc = __create_sig(key_file);
    if (rc == 0) rc = __create_user(key_file, user_file, input);
    if (rc == 0) rc = __read_user(key_file, user_file, output);
  }
  wipe(login);
  wipe(password);
  wipe(datakey);

  // The module writes through C's standard output: keep to it here too.
  if (rc == 0) std::printf("Wrote %s, %s and %s.\n", key_file, user_file, output);
  return rc;
}
