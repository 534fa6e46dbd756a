/* Compiled as C: proves the header is plain C and its calls link. */
#include "widevine_client.h"

/* Runs one client through its whole C-callable life: create, adopt the given fd and buffer names,
   init the CDM, decrypt one sample, destroy. Each step runs only if the one before returned
   WIDEVINE_OK, so the result is the first failing status, or -1 if create gave NULL. */
int widevine_c_header_user(int fd,
                           const char* video_input,
                           const char* video_output,
                           const char* audio_buffer,
                           uint8_t* sample,
                           size_t sample_size) {
    static const uint8_t kid[2] = {0xaa, 0xbb};
    /* One subsample entry, built positionally as a C caller would build it. */
    widevine_subsample entry = {1, 1};
    widevine_client* client = widevine_client_create();
    int status;
    if (client == NULL) {
        return -1;
    }
    status = widevine_client_adopt(client, fd, video_input, video_output, audio_buffer);
    if (status == WIDEVINE_OK) {
        status = widevine_client_init_cdm(client);
    }
    if (status == WIDEVINE_OK) {
        status = widevine_client_decrypt_sample(client, kid, sizeof kid, sample, sample_size, 7,
                                                NULL, 0, &entry, 1);
    }
    /* Destroy runs on every path once create has succeeded, whatever the status. */
    widevine_client_destroy(client);
    return status;
}

/* The positional initializer pins the field order C callers rely on. */
int widevine_c_raw_data_user(widevine_client* client,
                             uint8_t* sample,
                             size_t sample_size,
                             int* ok,
                             size_t* reported) {
    static const uint8_t kid[2] = {0xaa, 0xbb};
    static const uint8_t iv[2] = {0x01, 0x02};
    static const widevine_subsample entry = {1, 1};
    widevine_raw_packet packet = {sample, sample_size, 7, iv, sizeof iv, &entry, 1, -1};
    /* One packet is passed; the status comes back as the return value, the packet's ok field
       through *ok, and the count through reported. */
    int status = widevine_client_decrypt_raw_data(client, kid, sizeof kid, &packet, 1, reported);
    *ok = packet.ok;
    return status;
}
