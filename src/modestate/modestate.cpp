// Process-wide mode state. All of it starts zero: console mode, user flag 0.
#include "modestate/modestate.h"
#include "sysio/call.h"

extern "C" {

unsigned char __QEMLOR_users = 0;
unsigned char __QEMLOR_data_type = 0;
const char *__QEMLOR_api_login = nullptr;
const char *__QEMLOR_api_password = nullptr;
const char *__QEMLOR_api_datakey = nullptr;

// Each setter first ends a call the host left by a jump, which may still
// read the mode state.
void __set_api_mode(const char *login, const char *password, const char *datakey) {
  (void)oskel::end_abandoned_call();
  __QEMLOR_api_login = login;
  __QEMLOR_api_password = password;
  __QEMLOR_api_datakey = datakey;
  __QEMLOR_data_type = oskel::api_mode_byte;
}

void __api_detach(void) {
  (void)oskel::end_abandoned_call();
  __QEMLOR_data_type = 0;
}

void __use_users(int users) {
  (void)oskel::end_abandoned_call();
  __QEMLOR_users = static_cast<unsigned char>(users & 0xFF);
}

}  // extern "C"
