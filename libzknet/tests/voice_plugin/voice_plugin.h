/* The voice codec plug-in's side of its interface with libzknet: the nine
   entry points and the 344-byte result record they fill. */
#ifndef CURALIS_TEST_VOICE_PLUGIN_H
#define CURALIS_TEST_VOICE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint32_t first;        /* not read by the library */
    uint32_t record_size;  /* after Encode: 12 + coded length */
    uint32_t length;       /* bytes of data */
    char data[324];        /* coded bytes, or 320 bytes of PCM */
    uint64_t value;        /* carried into the coded record */
} VoiceResult;

_Static_assert(sizeof(VoiceResult) == 344, "result record of 344 bytes");
_Static_assert(offsetof(VoiceResult, value) == 336, "carried value at offset 336");

#define VOICE_EXPORT __attribute__((visibility("default")))

VOICE_EXPORT void* NewEncoder(void);
VOICE_EXPORT void DeleteEncoder(void* encoder);
VOICE_EXPORT void* NewDecoder(void);
VOICE_EXPORT void DeleteDecoder(void* decoder);
VOICE_EXPORT void* NewEchoCanceler(int sample_rate, int frame_size);
VOICE_EXPORT void DeleteEchoCanceler(void* canceller);
VOICE_EXPORT int Encode(void* encoder, char* pcm, int length, VoiceResult* result);
VOICE_EXPORT int Decode(void* decoder, char* coded, int length, VoiceResult* result);
#ifndef VOICE_WITHOUT_ECHO_CANCEL
VOICE_EXPORT int EchoCancel(void* canceller, char* near_end, char* far_end, VoiceResult* result);
#endif

#endif
