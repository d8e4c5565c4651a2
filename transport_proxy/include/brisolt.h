#ifndef BRISOLT_H
#define BRISOLT_H

/* C interface of the transport proxy library. Every string returned by the
 * library is allocated by it and must be released with brisolt_string_free.
 *
 * Result codes of the int32_t functions:
 *   0        success
 *   100      an argument is null or not valid UTF-8, or an internal fault
 *   101      the proxy is already running
 *   102      the proxy is not running
 *   103      the proxy could not be started
 *   104      the policy text is not a valid policy
 *   1 .. 11  brisolt_endpoints_verify refused the signed list (kind + 1)
 *
 * The calls block the calling thread until done; never call them from a
 * callback running on one of the library's own threads. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRISOLT_EXPORT __attribute__((visibility("default")))
#else
#define BRISOLT_EXPORT
#endif

#define BRISOLT_OK 0
#define BRISOLT_ERR_ARGUMENT 100
#define BRISOLT_ERR_ALREADY_RUNNING 101
#define BRISOLT_ERR_NOT_RUNNING 102
#define BRISOLT_ERR_START_FAILED 103
#define BRISOLT_ERR_INVALID_POLICY 104

/* Library version text, "0.2.0". */
BRISOLT_EXPORT char* brisolt_version(void);

/* Starts the loopback proxy with a policy JSON; writes its port and its
 * access token (release the token with brisolt_string_free). */
BRISOLT_EXPORT int32_t brisolt_start(const char* policy_json, uint16_t* port_out, char** token_out);

/* Replaces the running proxy's settings with a new policy JSON. */
BRISOLT_EXPORT int32_t brisolt_update(const char* policy_json);

/* Switches the network id that keys the path memory. */
BRISOLT_EXPORT int32_t brisolt_set_network(const char* network_id);

/* Status JSON of the running proxy, or NULL when it is not running. */
BRISOLT_EXPORT char* brisolt_status_json(void);

/* Stops the running proxy. */
BRISOLT_EXPORT int32_t brisolt_stop(void);

/* Verifies a signed endpoint list under an Ed25519 public key (standard
 * base64). On success, when list_json_out is not NULL, writes the accepted
 * list as JSON there. */
BRISOLT_EXPORT int32_t brisolt_endpoints_verify(const char* signed_json, const char* public_key_b64, int64_t now_ms,
    int64_t min_issued_at_ms, char** list_json_out);

/* Releases a string returned by the library; NULL is ignored. */
BRISOLT_EXPORT void brisolt_string_free(char* s);

#ifdef __cplusplus
}
#endif

#endif
