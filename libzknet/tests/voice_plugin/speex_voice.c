/* A real voice codec plug-in for tests: Speex narrowband at quality 8
   (38 coded bytes per 20 ms frame) and the Speex echo canceller. */
#include <stdlib.h>
#include <string.h>

#include <speex/speex.h>
#include <speex/speex_echo.h>

#include "voice_plugin.h"

/* FRAME_SAMPLES is one frame of 16-bit samples, 320 bytes; MAX_CODED caps what speex_bits_write
   may put into result->data. */
enum { FRAME_SAMPLES = 160, MAX_CODED = 38 };

typedef struct {
    void* state;
    SpeexBits bits;
    /* Running count of encoded samples, which Encode carries as each frame's value. */
    uint64_t samples;
} Coder;

static Coder* new_coder(void* state)
{
    Coder* c = calloc(1, sizeof(Coder));
    c->state = state;
    /* Each coder owns its bit buffer, which Encode resets and Decode refills for every frame. */
    speex_bits_init(&c->bits);
    return c;
}

void* NewEncoder(void)
{
    Coder* c = new_coder(speex_encoder_init(&speex_nb_mode));
    int quality = 8;
    speex_encoder_ctl(c->state, SPEEX_SET_QUALITY, &quality);
    return c;
}

void DeleteEncoder(void* encoder)
{
    Coder* c = encoder;
    speex_bits_destroy(&c->bits);
    speex_encoder_destroy(c->state);
    free(c);
}

void* NewDecoder(void) { return new_coder(speex_decoder_init(&speex_nb_mode)); }

void DeleteDecoder(void* decoder)
{
    Coder* c = decoder;
    speex_bits_destroy(&c->bits);
    speex_decoder_destroy(c->state);
    free(c);
}

void* NewEchoCanceler(int sample_rate, int frame_size)
{
    /* The filter tail is ten frames: a frame_size of 160 gives 1600 samples. */
    SpeexEchoState* state = speex_echo_state_init(frame_size, frame_size * 10);
    speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &sample_rate);
    return state;
}

void DeleteEchoCanceler(void* canceller) { speex_echo_state_destroy(canceller); }

int Encode(void* encoder, char* pcm, int length, VoiceResult* result)
{
    Coder* c = encoder;
    /* Input shorter than one frame fails; bytes past the first 320 are ignored. */
    if (length < FRAME_SAMPLES * 2)
        return 0;
    spx_int16_t in[FRAME_SAMPLES];
    memcpy(in, pcm, sizeof(in));
    /* The reset makes each coded record hold exactly one frame. */
    speex_bits_reset(&c->bits);
    speex_encode_int(c->state, in, &c->bits);
    int n = speex_bits_write(&c->bits, result->data, MAX_CODED);
    if (n <= 0)
        return 0;
    result->length = (uint32_t)n;
    result->record_size = 12 + (uint32_t)n;
    /* The value is the starting sample of the frame: 0 for the first, 160 for the second, 320 for
       the third. */
    result->value = c->samples;
    c->samples += FRAME_SAMPLES;
    return 1;
}

int Decode(void* decoder, char* coded, int length, VoiceResult* result)
{
    Coder* c = decoder;
    spx_int16_t out[FRAME_SAMPLES];
    speex_bits_read_from(&c->bits, coded, length);
    /* A nonzero decoder status fails the call; on success the length is always 320 bytes. */
    if (speex_decode_int(c->state, &c->bits, out) != 0)
        return 0;
    memcpy(result->data, out, sizeof(out));
    result->length = sizeof(out);
    return 1;
}

int EchoCancel(void* canceller, char* near_end, char* far_end, VoiceResult* result)
{
    spx_int16_t near_in[FRAME_SAMPLES], far_in[FRAME_SAMPLES], out[FRAME_SAMPLES];
    memcpy(near_in, near_end, sizeof(near_in));
    memcpy(far_in, far_end, sizeof(far_in));
    /* Both inputs are copied as 160 samples each, whatever frame_size the canceller was created
       with. */
    speex_echo_cancellation(canceller, near_in, far_in, out);
    memcpy(result->data, out, sizeof(out));
    result->length = sizeof(out);
    return 1;
}
