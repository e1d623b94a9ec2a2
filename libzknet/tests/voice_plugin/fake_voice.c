/* A fake voice codec for tests. Encode keeps every tenth of the 160 samples
   (32 coded bytes) and numbers the frames of each encoder in the carried
   value; Decode repeats each kept sample ten times, so a frame of one
   constant sample comes back unchanged. EchoCancel gives near minus far and
   notes the first far-end sample of each call. Test-only exports count the
   calls and switch the codec into misbehaving modes. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "voice_plugin.h"

enum {
    MODE_NORMAL = 0,
    MODE_ENCODE_OVERSIZED = 1, /* a coded record longer than a 50-byte slot */
    MODE_DECODE_OVERSIZED = 2, /* more decoded bytes than a frame */
    MODE_ENCODE_FAILS = 3,
    MODE_ECHO_FAILS = 4,
};

typedef struct {
    uint64_t frames;
} Encoder;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int mode = MODE_NORMAL;
static int counts[16];
static int last_rate, last_frame_size;
static char echo_log[4096];

enum { C_NEW_ENC, C_DEL_ENC, C_NEW_DEC, C_DEL_DEC, C_NEW_EC, C_DEL_EC, C_ENCODE, C_DECODE, C_ECHO };
static const char* const count_names[] = {"NewEncoder", "DeleteEncoder", "NewDecoder", "DeleteDecoder",
                                          "NewEchoCanceler", "DeleteEchoCanceler", "Encode", "Decode",
                                          "EchoCancel"};

static void count(int which)
{
    pthread_mutex_lock(&lock);
    ++counts[which];
    pthread_mutex_unlock(&lock);
}

static int current_mode(void)
{
    pthread_mutex_lock(&lock);
    int m = mode;
    pthread_mutex_unlock(&lock);
    return m;
}

VOICE_EXPORT int FakeVoiceCount(const char* what)
{
    int result = -1;
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < sizeof(count_names) / sizeof(count_names[0]); ++i)
        if (strcmp(what, count_names[i]) == 0)
            result = counts[i];
    if (strcmp(what, "rate") == 0)
        result = last_rate;
    if (strcmp(what, "frame_size") == 0)
        result = last_frame_size;
    pthread_mutex_unlock(&lock);
    return result;
}

/* The first far-end sample of every EchoCancel call since the last reset, "a,b,". */
VOICE_EXPORT void FakeVoiceEchoLog(char* out, int size)
{
    pthread_mutex_lock(&lock);
    snprintf(out, (size_t)size, "%s", echo_log);
    pthread_mutex_unlock(&lock);
}

VOICE_EXPORT void FakeVoiceReset(int new_mode)
{
    pthread_mutex_lock(&lock);
    mode = new_mode;
    memset(counts, 0, sizeof(counts));
    echo_log[0] = '\0';
    pthread_mutex_unlock(&lock);
}

static int16_t sample(const char* pcm, int i)
{
    int16_t s;
    memcpy(&s, pcm + 2 * i, 2);
    return s;
}

void* NewEncoder(void)
{
    count(C_NEW_ENC);
    return calloc(1, sizeof(Encoder));
}

void DeleteEncoder(void* encoder)
{
    count(C_DEL_ENC);
    free(encoder);
}

void* NewDecoder(void)
{
    count(C_NEW_DEC);
    return malloc(1);
}

void DeleteDecoder(void* decoder)
{
    count(C_DEL_DEC);
    free(decoder);
}

void* NewEchoCanceler(int sample_rate, int frame_size)
{
    count(C_NEW_EC);
    pthread_mutex_lock(&lock);
    last_rate = sample_rate;
    last_frame_size = frame_size;
    pthread_mutex_unlock(&lock);
    return malloc(1);
}

void DeleteEchoCanceler(void* canceller)
{
    count(C_DEL_EC);
    free(canceller);
}

int Encode(void* encoder, char* pcm, int length, VoiceResult* result)
{
    count(C_ENCODE);
    int m = current_mode();
    if (m == MODE_ENCODE_FAILS || length < 320)
        return 0;
    Encoder* e = (Encoder*)encoder;
    for (int i = 0; i < 16; ++i) {
        int16_t s = sample(pcm, i * 10);
        memcpy(result->data + 2 * i, &s, 2);
    }
    result->length = 32;
    result->record_size = 12 + 32;
    if (m == MODE_ENCODE_OVERSIZED) {
        result->length = 45;
        result->record_size = 57;
    }
    result->value = ++e->frames;
    return 1;
}

int Decode(void* decoder, char* coded, int length, VoiceResult* result)
{
    (void)decoder;
    count(C_DECODE);
    int n = length / 2;
    if (n > 16)
        n = 16;
    for (int i = 0; i < n; ++i) {
        int16_t s;
        memcpy(&s, coded + 2 * i, 2);
        for (int k = 0; k < 10; ++k)
            memcpy(result->data + 2 * (i * 10 + k), &s, 2);
    }
    result->length = current_mode() == MODE_DECODE_OVERSIZED ? 400 : 320;
    return 1;
}

#ifndef VOICE_WITHOUT_ECHO_CANCEL
int EchoCancel(void* canceller, char* near_end, char* far_end, VoiceResult* result)
{
    (void)canceller;
    count(C_ECHO);
    pthread_mutex_lock(&lock);
    size_t used = strlen(echo_log);
    snprintf(echo_log + used, sizeof(echo_log) - used, "%d,", sample(far_end, 0));
    pthread_mutex_unlock(&lock);
    if (current_mode() == MODE_ECHO_FAILS)
        return 0;
    for (int i = 0; i < 160; ++i) {
        int16_t s = (int16_t)(sample(near_end, i) - sample(far_end, i));
        memcpy(result->data + 2 * i, &s, 2);
    }
    result->length = 320;
    return 1;
}
#endif
