/* Mode state: where the signature key text and the credentials come from,
 * and the calls a host program uses to set it. Compiles as C and as C++. */
#ifndef OSKEL_MODESTATE_H
#define OSKEL_MODESTATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* User flag: 0 default credentials; 1 ask at the console (console mode);
 * any other non-zero value, and any non-zero value in API mode: the host's. */
extern unsigned char __QEMLOR_users;
/* Mode byte: 'A' is API mode, anything else console mode. */
extern unsigned char __QEMLOR_data_type;
/* The host's texts; the module keeps the references and copies nothing. */
extern const char *__QEMLOR_api_login;
extern const char *__QEMLOR_api_password;
extern const char *__QEMLOR_api_datakey;

/* Stores the three references and switches to API mode. */
void __set_api_mode(const char *login, const char *password, const char *datakey);
/* Switches back to console mode; the references stay as they are. */
void __api_detach(void);
/* Stores the low byte of the argument as the user flag. */
void __use_users(int users);

#ifdef __cplusplus
}
#endif

#endif
