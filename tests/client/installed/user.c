/* A player's first program against the installed library: C, built with
 * nothing but `pkg-config widevine-client`. */
#include <stdio.h>
#include <string.h>
#include <widevine_client.h>

int main(void) {
    static const uint8_t kid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t pssh[32];
    size_t size = 0;
    widevine_client* client = widevine_client_create();
    int status;
    if (client == NULL) {
        return 1;
    }
    /* The socket path does not exist, so connect must fail with WIDEVINE_ERR_NOT_CONNECTED; any
       other status, success included, fails the test. The error text is printed alongside it. */
    status = widevine_client_connect(client, "/nonexistent/widevine_socket");
    printf("connect: %d %s\n", status, widevine_client_error(client));
    if (status != WIDEVINE_ERR_NOT_CONNECTED) {
        return 1;
    }
    /* Needs no connection: a 16-byte key id must give exactly 18 bytes of PSSH data, which fits
       the 32-byte buffer. */
    if (widevine_pssh_data_for_key_id(kid, sizeof kid, pssh, sizeof pssh, &size) != WIDEVINE_OK ||
        size != 18) {
        return 1;
    }
    widevine_client_destroy(client);
    puts("ok");
    return 0;
}
