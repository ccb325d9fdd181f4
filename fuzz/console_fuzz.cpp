// The console reads on arbitrary standard input: the signature key text, the
// creation dialogue and the reading dialogue, each from the start of the
// same bytes. Each is held against the model: the prompts and error lines,
// the signature file's table, the header the creation dialogue writes, and
// whether the reading dialogue opens a user file made for "ann" and "pw".
#include <cstdint>
#include <string>

#include "harness.h"
#include "model.h"
#include "keygen/keygen.h"
#include "modestate/modestate.h"
#include "oskel/userfile.h"

namespace {

const model::table key = model::key_table("console fuzzing");
const std::string plain = "opened";
// Built from key and plain, so it must stay below them: these objects are initialised from top to
// bottom.
const std::string owned = model::user_file(key, "ann", "pw", plain);
const std::vector<std::string> allowed = {"key.sig", "empty", "owned.bin", "new.sig", "new.bin", "out", "stdin", "stdout"};

// The old target is removed first, so a file found afterwards comes from this call. The printed
// text is compared as a whole, so an extra or missing prompt fails too.
void key_text(const std::string &input) {
  const std::string target = harness::path("new.sig");
  harness::remove_file(target);
  harness::feed_stdin(input);
  harness::begin_capture();
  int result = __create_sig(target.c_str());
  std::string said = harness::end_capture();

  model::key_entry e = model::console_key(input);
  harness::check(result == (e.empty_line ? 1 : 0), "the signature command's result differs from the model", said);
  std::string want = "Signature key: ";
  if (e.empty_line) want += model::error_line(model::key_read);
  harness::check(said == want, "the signature dialogue differs from the model", said);
  std::string sig;
  bool present = harness::read_file(target, sig);
  // An empty line gives no key to build a table from, so the checks end here once the target is
  // known to be absent.
  if (e.empty_line) {
    harness::check(!present, "an empty key line left a signature file", sig);
    return;
  }
  model::table t = model::key_table(e.text);
  harness::check(present && sig == std::string(t.begin(), t.end()), "the signature file differs from the model", sig);
}

// The plain text is the file "empty", so the header is all that the user file is expected to hold.
void creation(const std::string &input) {
  const std::string target = harness::path("new.bin");
  harness::remove_file(target);
  harness::feed_stdin(input);
  harness::begin_capture();
  int result = __create_user(harness::path("key.sig").c_str(), target.c_str(), harness::path("empty").c_str());
  std::string said = harness::end_capture();

  model::creation c = model::creation_dialogue(input);
  // All three prompts are expected even when the dialogue fails; the error line then follows the
  // last one.
  std::string want = "Login: Password: Repeat password: ";
  if (!c.ok) want += model::error_line(model::repeat);
  harness::check(result == (c.ok ? 0 : 1), "the creation dialogue's result differs from the model", said);
  harness::check(said == want, "the creation dialogue differs from the model", said);
  std::string user;
  bool present = harness::read_file(target, user);
  // For ann and pw the file is ann, newline, pw, newline, the byte 0xff, 0, newline: 10 bytes. The
  // literal is split after \xff because a hex escape takes in every hex digit that follows, so it
  // would swallow the 0.
  if (c.ok)
    harness::check(present && user == c.login + "\n" + c.password + "\n\xff" + "0\n",
                   "the header differs from the model", user);
  else
    harness::check(!present, "a failed dialogue left a user file", user);
}

void reading(const std::string &input) {
  const std::string target = harness::path("out");
  harness::remove_file(target);
  harness::feed_stdin(input);
  harness::begin_capture();
  int result = __read_user(harness::path("key.sig").c_str(), harness::path("owned.bin").c_str(), target.c_str());
  std::string said = harness::end_capture();

  model::reading r = model::reading_dialogue(input);
  // The lines the model reads may still end in a newline, which must go before they are compared
  // with the stored pair.
  model::decryption d = model::decrypt_user_file(key, owned, model::strip_newline(r.login), model::strip_newline(r.password));
  harness::check(result == d.result, "the reading dialogue's result differs from the model", said);
  harness::check(said == "Login: Password: " + d.message, "the reading dialogue differs from the model", said);
  std::string out;
  bool present = harness::read_file(target, out);
  // A refused login must leave no output at all, not even an empty file.
  harness::check(d.result == 0 ? present && out == plain : !present, "the decrypted output differs from the model", out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness::write_file(harness::path("key.sig"), std::string(key.begin(), key.end()));
  harness::write_file(harness::path("empty"), "");
  harness::write_file(harness::path("owned.bin"), owned);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  // Without API mode the key text comes from standard input. Turning users on then makes the two
  // dialogues ask for a login and password instead of taking the default pair; it is turned off
  // again after them.
  __api_detach();
  key_text(input);
  __use_users(1);
  creation(input);
  reading(input);
  __use_users(0);
  harness::expect_only(harness::scratch(), allowed);
  return 0;
}
