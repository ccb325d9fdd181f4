/* Mode state: where the signature key text and the credentials come from,
 * and the calls a host program uses to set it. Compiles as C89 and as C++98. */
#ifndef OSKEL_MODESTATE_H
#define OSKEL_MODESTATE_H

#include "oskel/visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User flag: 0 default credentials; 1 ask at the console (console mode);
 * any other non-zero value, and any non-zero value in API mode: the host's. */
extern OSKEL_API unsigned char __QEMLOR_users;
/* Mode byte: 'A' is API mode, anything else console mode. */
extern OSKEL_API unsigned char __QEMLOR_data_type;
/* The host's texts; the module keeps the references and copies nothing. */
extern OSKEL_API const char *__QEMLOR_api_login;
extern OSKEL_API const char *__QEMLOR_api_password;
extern OSKEL_API const char *__QEMLOR_api_datakey;

/* Stores the three references and switches to API mode. */
OSKEL_API void __set_api_mode(const char *login, const char *password, const char *datakey);
/* Switches back to console mode; the references stay as they are. */
OSKEL_API void __api_detach(void);
/* Stores the low byte of the argument as the user flag. */
OSKEL_API void __use_users(int users);

#ifdef __cplusplus
}
#endif

#endif
