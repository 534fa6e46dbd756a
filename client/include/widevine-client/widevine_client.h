#ifndef WIDEVINE_CLIENT_H
#define WIDEVINE_CLIENT_H

/* C interface to widevined, for players written in C. Every call returns
 * WIDEVINE_OK or one of the error codes; widevine_client_error() then says
 * why. Out-parameters are written only on success. No call lets a C++
 * exception out; out of memory is WIDEVINE_ERR_NO_MEMORY.
 *
 * Threads: one handle may be used from several threads at once (audio and
 * video streaming threads): calls are serialised on its one connection, and
 * each thread reads its own last error.
 *
 * Call order: connect (it waits for the daemon's first answer before it
 * opens the regions, so socket activation works), hello (optional,
 * recommended), init_cdm, then per key id init_decrypter → the license
 * server (widevine_client_fetch_license) → license, then
 * init_video_decoder and the sample calls.
 *
 * Without hello, license and init_video_decoder get no reply: a refused
 * license shows as a key check_keys finds unusable, a refused video
 * configuration as decode_video timing out. After hello both are answered
 * (WIDEVINE_ERR_REFUSED when the CDM did not take them), a missing or
 * expired key is WIDEVINE_ERR_NO_KEY, and the CDM's renewal requests wait
 * in widevine_client_next_message: post each to the license server and hand
 * the answer in with widevine_client_license.
 *
 * Formats:
 * - init data (pssh): a whole 'pssh' box or its data alone; for a file
 *   without one, widevine_pssh_data_for_key_id.
 * - video: H.264 (WIDEVINE_CODEC_H264) or VP9 (WIDEVINE_CODEC_VP9). H.264
 *   extra data: SPS and PPS each behind 00 00 00 01, or the avcC record as
 *   MP4 stores it; frames with 4-byte NAL lengths (MP4) or start codes. VP9
 *   extra data: the payload of the MP4 'vpcC' box (after its box header),
 *   whose profile the CDM is told, or none for profile 0; frames as stored,
 *   a superframe whole.
 * - pts: 90 kHz ticks; frame reports give microseconds.
 * - IVs: 8 or 16 bytes; 8-byte IVs are zero-padded.
 * - subsamples: each is clear bytes, then encrypted bytes. None at all means
 *   the whole sample is encrypted (audio) or clear (video); a clear video
 *   frame goes as one run of all clear bytes.
 * - pictures: I420 at the start of the video output region, Y rows of
 *   y_stride bytes, then U and V rows of y_stride / 2, each plane right after
 *   the last; widevine_client_picture gives every plane's offset and stride.
 *   Valid until the next video call.
 * - decrypt_raw_data goes in calls of at most 8 packets (the CDM takes about
 *   5 ms a packet), so that no call keeps video waiting much longer than a
 *   frame; each call within the audio buffer region and one request. */

#include <stddef.h>
#include <stdint.h>

#ifndef WIDEVINE_CLIENT_API
/* What the shared library exports; everything else in it stays hidden. */
#define WIDEVINE_CLIENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The codec values of init_video_decoder. */
#define WIDEVINE_CODEC_H264 2
#define WIDEVINE_CODEC_VP9 3

enum {
    WIDEVINE_OK = 0,
    WIDEVINE_ERR_NOT_CONNECTED = 1,
    WIDEVINE_ERR_REGION = 2,
    WIDEVINE_ERR_TIMEOUT = 3,
    WIDEVINE_ERR_DISCONNECTED = 4,
    WIDEVINE_ERR_REFUSED = 5,
    WIDEVINE_ERR_PROTOCOL = 6,
    WIDEVINE_ERR_TOO_LARGE = 7,
    WIDEVINE_ERR_ARGUMENT = 8,
    /* After hello: the CDM has no usable key for the sample; it may have expired. */
    WIDEVINE_ERR_NO_KEY = 9,
    WIDEVINE_ERR_NO_MEMORY = 10,
    /* A fault inside the library; the error text says what. */
    WIDEVINE_ERR_INTERNAL = 11,
    /* The daemon or its CDM cannot be told what the call asks: an encryption
     * other than the default before hello or with a daemon of revision 1, or
     * 'cbcs' with a CDM of interface 8 or 9. */
    WIDEVINE_ERR_UNSUPPORTED = 12
};

/* Values of widevine_encryption's scheme. */
#define WIDEVINE_SCHEME_CLEAR 0 /* not encrypted: needs no key, no IV */
#define WIDEVINE_SCHEME_CENC 1  /* AES-CTR */
#define WIDEVINE_SCHEME_CBCS 2  /* AES-CBC with a pattern, 16-byte IV */

typedef struct widevine_client widevine_client;

typedef struct widevine_subsample {
    uint32_t clear_bytes;
    uint32_t crypto_bytes;
} widevine_subsample;

typedef struct widevine_frame_report {
    uint32_t size;
    int64_t timestamp_us;
    uint32_t y_stride;
    int32_t width;
    int32_t height;
} widevine_frame_report;

/* One packet of widevine_client_decrypt_raw_data; data is decrypted in place. */
typedef struct widevine_raw_packet {
    uint8_t* data;
    size_t size;
    uint64_t pts;
    const uint8_t* iv;
    size_t iv_size;
    const widevine_subsample* subsamples;
    size_t subsample_count;
    int ok; /* Written by the call: 1 when data now holds the clear bytes. */
} widevine_raw_packet;

/* How a sample is protected, for the _ex calls. A NULL encryption, or one
 * of 'cenc' with no key id, is what the calls without _ex assume: 'cenc'
 * under the call's key id (the video decoder's for frames). Anything else
 * needs hello with a daemon of revision 2; else WIDEVINE_ERR_UNSUPPORTED. */
typedef struct widevine_encryption {
    uint8_t scheme; /* WIDEVINE_SCHEME_* */
    /* 'cbcs': so many 16-byte blocks encrypted, then so many clear, through
     * each subsample's encrypted bytes, the IV starting again at each; 0:0
     * encrypts every whole block (audio). Video is usually 1:9. */
    uint8_t crypt_blocks;
    uint8_t skip_blocks;
    /* The key id the sample is under when not the call's; NULL: the call's. */
    const uint8_t* key_id;
    size_t key_id_size;
} widevine_encryption;

/* NULL only when out of memory. The handle starts unconnected. */
WIDEVINE_CLIENT_API widevine_client* widevine_client_create(void);
WIDEVINE_CLIENT_API void widevine_client_destroy(widevine_client* client);
/* Why this thread's last call on the handle failed; empty after a success.
 * Valid until this thread's next call. */
WIDEVINE_CLIENT_API const char* widevine_client_error(const widevine_client* client);

/* NULL socket_path means the daemon's default. */
WIDEVINE_CLIENT_API int widevine_client_connect(widevine_client* client, const char* socket_path);
/* Takes ownership of fd, a connected SOCK_SEQPACKET socket, also on failure.
 * NULL names mean the default regions. */
WIDEVINE_CLIENT_API int widevine_client_adopt(widevine_client* client,
                                              int fd,
                                              const char* video_input_name,
                                              const char* video_output_name,
                                              const char* audio_buffer_name);
WIDEVINE_CLIENT_API void widevine_client_set_timeout_ms(widevine_client* client,
                                                        uint32_t timeout_ms);

/* One recovery from a daemon that crashed or hung (widevine_client_set_recovery). */
typedef struct widevine_recovery_report {
    const char* cause; /* why the connection was given up; valid during the callback */
    /* From the start of the call that found the daemon gone to its answer
     * from the new one, and its parts: connecting until the new daemon
     * answered (under socket activation, its start), Hello and InitCdm, the
     * decrypters reopened and licensed again, InitVideoDecoder, the frames
     * since the last key frame decoded again. Microseconds. */
    uint64_t stall_us;
    uint64_t reconnect_us;
    uint64_t bring_up_us;
    uint64_t licenses_us;
    uint64_t decoder_us;
    uint64_t replay_us;
    size_t replayed_frames;
    size_t replayed_bytes;
    size_t dropped_pictures; /* given again by the replay, handed out before */
    size_t lost_pictures;    /* given by the replay before their turn: lost; 0 normally */
    /* 0 when the frames since the key frame outgrew max_replay_bytes: the
     * pictures up to the next key frame are lost. */
    int replay_complete;
    unsigned attempts; /* daemons it took */
} widevine_recovery_report;

/* Recovery: when a call finds the connection closed or gets no reply in
 * time (the CDM crashed or hung, and the daemon with it), the handle
 * connects again (socket activation starts a new daemon), maps the new
 * regions where the old ones were (pointers into them stay valid), replays
 * hello and init_cdm, reopens every decrypter with its init data and
 * licenses it again through `license`, configures the video decoder again,
 * decodes again the frames since the last key frame (dropping the pictures
 * already handed out), then makes the call again; it succeeds as if nothing
 * had happened, after a stall. Only a handle made with
 * widevine_client_connect can connect again. */
typedef struct widevine_recovery {
    /* A fresh license for kid from the reopened decrypter's challenge, for
     * every decrypter that had one: never an old license, which a server
     * binds to the challenge it answered. Writes it to license and its size
     * to *license_size and returns WIDEVINE_OK; WIDEVINE_ERR_TOO_LARGE with
     * the size needed in *license_size is asked again with room for it; any
     * other code fails the recovery. widevine_client_clear_key_license and
     * widevine_client_fetch_license have this shape. NULL: decrypters are
     * reopened but not licensed, and a licensed one fails the recovery. */
    int (*license)(widevine_client* client,
                   void* user,
                   const uint8_t* kid,
                   size_t kid_size,
                   const uint8_t* challenge,
                   size_t challenge_size,
                   uint8_t* license,
                   size_t capacity,
                   size_t* license_size);
    /* Told after each recovery, inside the call that needed it, on its
     * thread; may be NULL. */
    void (*recovered)(widevine_client* client, void* user, const widevine_recovery_report* report);
    void* user;
    /* More new daemons than this within window_ms and the call fails,
     * WIDEVINE_ERR_DISCONNECTED, saying it gave up. 0 for either: 3, or
     * 60000. */
    unsigned max_recoveries;
    uint32_t window_ms;
    /* The frames kept since the last key frame, at most; 0: 32 MiB. */
    size_t max_replay_bytes;
} widevine_recovery;

/* Turns recovery on with *recovery (copied), or off with NULL; off is the
 * default. Set it before connect, or right after: what the daemon was told
 * before it is not replayed. */
WIDEVINE_CLIENT_API int widevine_client_set_recovery(widevine_client* client,
                                                     const widevine_recovery* recovery);

/* Asks for what the daemon offers beyond the original protocol: CDM timers,
 * session messages for license renewal, answers to license and
 * init_video_decoder (WIDEVINE_ERR_REFUSED when the CDM did not take them),
 * and WIDEVINE_ERR_NO_KEY for a sample or frame whose key is missing or has
 * expired. *supported is 0, and nothing changes, when the daemon predates it. */
WIDEVINE_CLIENT_API int widevine_client_hello(widevine_client* client, int* supported);
/* The protocol revision the daemon agreed on in hello: 0 before it or when
 * the daemon predates it; 2 and later take widevine_encryption, and a video
 * decoder configured with no key id (which tells, before any license,
 * whether the CDM decodes the codec). */
WIDEVINE_CLIENT_API uint16_t widevine_client_revision(widevine_client* client);
/* After hello: takes the oldest queued session message (a renewal above all:
 * post it to the license server and hand the answer in with
 * widevine_client_license). *type is 0 request, 1 renewal, 2 release, 3
 * individualization; *kid_size 0 and *message_size 0 with *has_message 0 when
 * none is queued. On WIDEVINE_ERR_TOO_LARGE the sizes hold what is needed and
 * the message is kept for the next call. */
WIDEVINE_CLIENT_API int widevine_client_next_message(widevine_client* client,
                                                     int* has_message,
                                                     uint8_t* type,
                                                     uint8_t* kid,
                                                     size_t kid_capacity,
                                                     size_t* kid_size,
                                                     uint8_t* message,
                                                     size_t message_capacity,
                                                     size_t* message_size);

WIDEVINE_CLIENT_API int widevine_client_init_cdm(widevine_client* client);
/* On WIDEVINE_ERR_TOO_LARGE the challenge did not fit; *challenge_size then
 * holds the size needed. */
WIDEVINE_CLIENT_API int widevine_client_init_decrypter(widevine_client* client,
                                                       const uint8_t* kid,
                                                       size_t kid_size,
                                                       const uint8_t* pssh,
                                                       size_t pssh_size,
                                                       uint8_t* challenge,
                                                       size_t challenge_capacity,
                                                       size_t* challenge_size);
WIDEVINE_CLIENT_API int widevine_client_license(widevine_client* client,
                                                const uint8_t* kid,
                                                size_t kid_size,
                                                const uint8_t* license,
                                                size_t license_size);
/* usable[i] becomes 1 when kids[i] can be used, else 0. */
WIDEVINE_CLIENT_API int widevine_client_check_keys(widevine_client* client,
                                                   const uint8_t* const* kids,
                                                   const size_t* kid_sizes,
                                                   size_t count,
                                                   uint8_t* usable);
WIDEVINE_CLIENT_API int widevine_client_init_video_decoder(widevine_client* client,
                                                           uint8_t codec,
                                                           uint16_t width,
                                                           uint16_t height,
                                                           const uint8_t* extra_data,
                                                           size_t extra_data_size,
                                                           const uint8_t* kid,
                                                           size_t kid_size);
/* *has_frame becomes 1 when *report describes a picture in the video output. */
WIDEVINE_CLIENT_API int widevine_client_decode_video(widevine_client* client,
                                                     const uint8_t* frame,
                                                     size_t frame_size,
                                                     uint64_t pts,
                                                     const uint8_t* iv,
                                                     size_t iv_size,
                                                     const widevine_subsample* subsamples,
                                                     size_t subsample_count,
                                                     int* has_frame,
                                                     widevine_frame_report* report);
/* widevine_client_decode_video for a frame that is not 'cenc' under the
 * decoder's key id. */
WIDEVINE_CLIENT_API int widevine_client_decode_video_ex(widevine_client* client,
                                                        const uint8_t* frame,
                                                        size_t frame_size,
                                                        uint64_t pts,
                                                        const uint8_t* iv,
                                                        size_t iv_size,
                                                        const widevine_subsample* subsamples,
                                                        size_t subsample_count,
                                                        const widevine_encryption* encryption,
                                                        int* has_frame,
                                                        widevine_frame_report* report);
WIDEVINE_CLIENT_API int widevine_client_drain_video(widevine_client* client,
                                                    int* has_frame,
                                                    widevine_frame_report* report);
WIDEVINE_CLIENT_API int widevine_client_reset_video_decoder(widevine_client* client);
/* Decrypts data in place. */
WIDEVINE_CLIENT_API int widevine_client_decrypt_sample(widevine_client* client,
                                                       const uint8_t* kid,
                                                       size_t kid_size,
                                                       uint8_t* data,
                                                       size_t size,
                                                       uint64_t pts,
                                                       const uint8_t* iv,
                                                       size_t iv_size,
                                                       const widevine_subsample* subsamples,
                                                       size_t subsample_count);
WIDEVINE_CLIENT_API int widevine_client_decrypt_sample_ex(widevine_client* client,
                                                          const uint8_t* kid,
                                                          size_t kid_size,
                                                          uint8_t* data,
                                                          size_t size,
                                                          uint64_t pts,
                                                          const uint8_t* iv,
                                                          size_t iv_size,
                                                          const widevine_subsample* subsamples,
                                                          size_t subsample_count,
                                                          const widevine_encryption* encryption);
/* Decrypts the packets in place up to the first one that fails; later packets
 * stay as they were. *reported becomes the number of packets the daemon
 * reported on, the failed one included, and every packet's ok is set. A failed
 * packet is not an error of the call; a packet too large for the audio buffer
 * region or a request is WIDEVINE_ERR_TOO_LARGE. The packets go to the daemon
 * straight from their buffers: when a later call of a long batch fails, those
 * of the calls before it already hold their clear bytes. */
WIDEVINE_CLIENT_API int widevine_client_decrypt_raw_data(widevine_client* client,
                                                         const uint8_t* kid,
                                                         size_t kid_size,
                                                         widevine_raw_packet* packets,
                                                         size_t count,
                                                         size_t* reported);
/* The same with encryptions[i] for packets[i]; NULL encryptions: the default
 * for all. */
WIDEVINE_CLIENT_API int widevine_client_decrypt_raw_data_ex(widevine_client* client,
                                                            const uint8_t* kid,
                                                            size_t kid_size,
                                                            widevine_raw_packet* packets,
                                                            const widevine_encryption* encryptions,
                                                            size_t count,
                                                            size_t* reported);
/* The decoded picture: valid until the next video call. */
WIDEVINE_CLIENT_API const uint8_t* widevine_client_video_output(const widevine_client* client,
                                                                size_t* size);

/* A decoded picture located in the video output region. */
typedef struct widevine_picture {
    const uint8_t* planes[3]; /* Y, U, V inside the video output region */
    size_t offsets[3];        /* each plane's offset from the start of the region */
    size_t strides[3];
    int32_t width; /* the visible picture: crop to it */
    int32_t height;
    int64_t timestamp_us; /* as the report gave it */
} widevine_picture;

/* Checks a decode or drain report against the video output region and
 * locates its I420 planes: Y, then U and V at half the Y stride, back to back
 * from the start of the region. WIDEVINE_ERR_PROTOCOL when the report does
 * not describe a picture inside the region. */
WIDEVINE_CLIENT_API int widevine_client_picture(widevine_client* client,
                                                const widevine_frame_report* report,
                                                widevine_picture* picture);

/* Widevine PSSH data (not a box) naming one key id, as init data for a file
 * that carries none. On WIDEVINE_ERR_TOO_LARGE *size holds the size needed. */
WIDEVINE_CLIENT_API int widevine_pssh_data_for_key_id(const uint8_t* kid,
                                                      size_t kid_size,
                                                      uint8_t* data,
                                                      size_t capacity,
                                                      size_t* size);

/* 1 when no later frame can refer to this one, so that a player may leave
 * it out of decode_video when its picture would not be shown anyway (a frame
 * before a seek's target, say); 0 when a frame may be referred to or that
 * cannot be told. For H.264, a frame whose every slice has nal_ref_idc 0;
 * never a VP9 frame. Reads only the NAL units' lengths and headers, and only
 * in bytes the subsamples leave clear (a frame without subsamples is clear,
 * as decode_video takes it). Needs no connection. */
WIDEVINE_CLIENT_API int widevine_frame_is_disposable(uint8_t codec,
                                                     const uint8_t* frame,
                                                     size_t frame_size,
                                                     const widevine_subsample* subsamples,
                                                     size_t subsample_count);

/* POSTs the challenge (or a renewal request) to url; the body of a 2xx answer
 * is the license. WIDEVINE_ERR_REFUSED with the HTTP status in the error text
 * otherwise, WIDEVINE_ERR_DISCONNECTED when the server cannot be reached. On
 * WIDEVINE_ERR_TOO_LARGE *license_size holds the size needed. Needs no
 * connection to the daemon. */
WIDEVINE_CLIENT_API int widevine_client_fetch_license(widevine_client* client,
                                                      const char* url,
                                                      const uint8_t* challenge,
                                                      size_t challenge_size,
                                                      uint8_t* license,
                                                      size_t capacity,
                                                      size_t* license_size);

/* A Clear Key license for the development CDM from keys "KID:KEY[,KID:KEY...]"
 * (hex), for the key ids the challenge asks; WIDEVINE_ERR_REFUSED naming a key
 * id it has no key for, WIDEVINE_ERR_ARGUMENT for a malformed list. */
WIDEVINE_CLIENT_API int widevine_client_clear_key_license(widevine_client* client,
                                                          const char* keys,
                                                          const uint8_t* challenge,
                                                          size_t challenge_size,
                                                          uint8_t* license,
                                                          size_t capacity,
                                                          size_t* license_size);

/* Where the time goes, for measuring: with WIDEVINE_CLIENT_STATS=FILE in the
 * environment when the handle was created, the handle appends to FILE, when
 * destroyed, per request kind the count, the time in the exchange and the
 * time its calls waited behind another thread's call, then each request's
 * times (README, "The client library"). 1 when this handle does. */
WIDEVINE_CLIENT_API int widevine_client_stats_enabled(const widevine_client* client);
/* For a caller that serialises its calls under a lock of its own: this
 * thread's next call on the handle counts its wait from monotonic_ns
 * (CLOCK_MONOTONIC, in nanoseconds), when it began waiting for that lock.
 * Does nothing without stats. */
WIDEVINE_CLIENT_API void widevine_client_stats_wait_began(widevine_client* client,
                                                          uint64_t monotonic_ns);

#ifdef __cplusplus
}
#endif

#endif /* WIDEVINE_CLIENT_H */
