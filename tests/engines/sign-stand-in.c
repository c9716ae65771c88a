// SPDX-License-Identifier: Zlib
/* A stand-in for a vendor's signing tool, for mkpackage's sign-command
 * tests on Linux and under Wine alike (built for both):
 *
 *   sign-stand-in MODE [-pass SECRET] IN [OUT]
 *
 * Without OUT it works on IN in place, as signtool does.  IN and OUT may
 * also be written -in=PATH and -out=PATH; -pass takes a word it ignores (a
 * password, for the tests that it never shows).  When the variable
 * SIGN_STAND_IN_LOG names a file, each run appends to it a line "--", its
 * arguments one a line, and the values of MKPACKAGE_SIGN_IN and
 * MKPACKAGE_SIGN_OUT as "NAME=value" lines.  MODE:
 *   sign      appends what a signer appends: zeros to the next multiple of
 *             8, then a certificate table whose one WIN_CERTIFICATE holds
 *             an Authenticode SignedData with the file's SHA-256 digest
 *             (no certificate, no signer: no validity is claimed), and
 *             points the image's security directory at it
 *   fail      says so on stderr and exits with 3, writing nothing
 *   nothing   exits with 0 and writes nothing
 *   unsigned  copies IN to OUT (or leaves IN) unchanged
 *   tamper    signs, and changes a byte in the middle of the image
 *   append    signs, and appends a byte after the certificate table
 *   delete    removes IN and exits with 0
 *   meddle    changes a byte of IN's DOS stub ("ThIs program..."), then
 *             signs IN, changed, into OUT
 *   later     signs, and leaves a process behind that changes a byte of
 *             OUT's DOS stub two seconds later (scribble)
 *   wait      waits five minutes, as a signer whose timestamp server does
 *             not answer, then fails
 *   stubborn  ignores SIGTERM, waits six seconds, then writes an empty OUT
 *             (or IN) and exits with 0
 *   linger    waits 30 seconds and exits with 0, as an agent a signer
 *             leaves running (started in the background)
 * mkpackage looks at the layout and the digest; whether a signature is
 * valid is for osslsigncode or signtool to say.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#define pause_seconds(n) Sleep((n) * 1000u)
#else
#include <unistd.h>
#define pause_seconds(n) sleep(n)
#endif

static unsigned char *load(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *data;
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc((size_t)*size + 4096);
    if (data && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        free(data);
        data = NULL;
    }
    fclose(f);
    return data;
}

static int store(const char *path, const unsigned char *data, long size) {
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(data, 1, (size_t)size, f) != (size_t)size || fclose(f) != 0) {
        fprintf(stderr, "sign-stand-in: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

static unsigned u32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }
static void put32(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8), p[2] = (unsigned char)(v >> 16), p[3] = (unsigned char)(v >> 24);
}

/* SHA-256, as small as it comes. */
typedef struct {
    unsigned h[8], used;
    unsigned char block[64];
    unsigned long long total;
} sha256;
static const unsigned K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};
#define ROR(x, n) ((x) >> (n) | (x) << (32 - (n)))
static void sha256_block(sha256 *s) {
    unsigned w[64], a, b, c, d, e, f, g, h, t1, t2;
    int i;
    for (i = 0; i < 16; ++i)
        w[i] = (unsigned)s->block[4 * i] << 24 | s->block[4 * i + 1] << 16 | s->block[4 * i + 2] << 8 | s->block[4 * i + 3];
    for (i = 16; i < 64; ++i)
        w[i] = w[i - 16] + (ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3)) + w[i - 7] +
               (ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10));
    a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (i = 0; i < 64; ++i) {
        t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}
static void sha256_update(sha256 *s, const unsigned char *p, unsigned long n) {
    s->total += n;
    while (n--) {
        s->block[s->used++] = *p++;
        if (s->used == 64) sha256_block(s), s->used = 0;
    }
}
static void sha256_finish(sha256 *s, unsigned char out[32]) {
    unsigned long long bits = s->total * 8;
    int i;
    s->block[s->used++] = 0x80;
    if (s->used > 56) {
        while (s->used < 64) s->block[s->used++] = 0;
        sha256_block(s), s->used = 0;
    }
    while (s->used < 56) s->block[s->used++] = 0;
    for (i = 0; i < 8; ++i) s->block[63 - i] = (unsigned char)(bits >> (8 * i));
    sha256_block(s);
    for (i = 0; i < 32; ++i) out[i] = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

/* DER, written backwards from the end of a buffer: an element's contents
 * first, then the tag and length before them (every length here is below
 * 128). */
typedef struct {
    unsigned char buf[512];
    unsigned start;
} builder;
static void put(builder *b, const unsigned char *p, unsigned n) {
    b->start -= n;
    memcpy(b->buf + b->start, p, n);
}
/* Makes what was put since mark the contents of an element of tag. */
static void wrap(builder *b, unsigned char tag, unsigned mark) {
    const unsigned n = mark - b->start;
    b->start -= 2;
    b->buf[b->start] = tag, b->buf[b->start + 1] = (unsigned char)n;
}

/* The WIN_CERTIFICATE of an Authenticode SignedData that carries digest
 * (ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
 * { SpcIndirectDataContent, [0] { data, DigestInfo } }, signerInfos } });
 * returns its length. */
static unsigned certificate(unsigned char *out, const unsigned char digest[32]) {
    static const unsigned char signedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    static const unsigned char indirect[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
    static const unsigned char peImage[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};
    static const unsigned char sha256Id[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
    static const unsigned char version[] = {0x02, 0x01, 0x01};
    builder b;
    unsigned contentInfo, signedContent, signedDataSeq, encapsulated, indirectContent, indirectSeq, digestInfo, m;
    b.start = sizeof b.buf;
    contentInfo = b.start;
    signedContent = b.start;
    signedDataSeq = b.start;
    m = b.start, wrap(&b, 0x31, m); /* signerInfos: none */
    encapsulated = b.start;
    indirectContent = b.start;
    indirectSeq = b.start;
    digestInfo = b.start;
    m = b.start, put(&b, digest, 32), wrap(&b, 0x04, m);
    m = b.start, put(&b, sha256Id, sizeof sha256Id), wrap(&b, 0x30, m);
    wrap(&b, 0x30, digestInfo);
    m = b.start, put(&b, peImage, sizeof peImage), wrap(&b, 0x30, m);
    wrap(&b, 0x30, indirectSeq);
    wrap(&b, 0xA0, indirectContent);
    put(&b, indirect, sizeof indirect);
    wrap(&b, 0x30, encapsulated);
    m = b.start, wrap(&b, 0x31, m); /* digestAlgorithms: none needed here */
    put(&b, version, sizeof version);
    wrap(&b, 0x30, signedDataSeq);
    wrap(&b, 0xA0, signedContent);
    put(&b, signedData, sizeof signedData);
    wrap(&b, 0x30, contentInfo);
    memcpy(out + 8, b.buf + b.start, sizeof b.buf - b.start);
    put32(out, 8 + (unsigned)(sizeof b.buf - b.start));
    out[4] = 0x00, out[5] = 0x02; /* revision 2 */
    out[6] = 0x02, out[7] = 0x00; /* PKCS#7 SignedData */
    return 8 + (unsigned)(sizeof b.buf - b.start);
}

/* Signs data (size bytes, room for 4096 more) as a signer does; returns
 * the new size. */
static long sign(unsigned char *data, long size) {
    unsigned pe = u32(data + 0x3C), optional = pe + 24, checksum = optional + 64;
    /* The data directories: PE32 at 96, PE32+ at 112 into the optional header. */
    unsigned directory = optional + (data[optional] == 0x0B && data[optional + 1] == 0x02 ? 112 : 96) + 4 * 8;
    long table = (size + 7) / 8 * 8;
    unsigned char digest[32], cert[512];
    unsigned length;
    sha256 s = {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}, 0, {0}, 0};
    memset(data + size, 0, (size_t)(table - size));
    put32(data + directory, (unsigned)table);
    /* Authenticode's digest: all but the checksum, the table's entry and the table. */
    sha256_update(&s, data, checksum);
    sha256_update(&s, data + checksum + 4, directory - checksum - 4);
    sha256_update(&s, data + directory + 8, (unsigned long)table - directory - 8);
    sha256_finish(&s, digest);
    length = certificate(cert, digest);
    length = (length + 7) / 8 * 8;
    memset(data + table, 0, length);
    certificate(data + table, digest);
    put32(data + directory + 4, length);
    put32(data + checksum, 0x12345678); /* a new checksum, as signers set it */
    return table + length;
}

/* The argument after a prefix such as "-in=", or the argument itself. */
static const char *path_of(const char *arg, const char *prefix) {
    return strncmp(arg, prefix, strlen(prefix)) == 0 ? arg + strlen(prefix) : arg;
}

static void note(int argc, char **argv) {
    const char *log = getenv("SIGN_STAND_IN_LOG"), *in = getenv("MKPACKAGE_SIGN_IN"), *out = getenv("MKPACKAGE_SIGN_OUT");
    FILE *f;
    int i;
    if (!log || !*log || !(f = fopen(log, "ab"))) return;
    fputs("--\n", f);
    for (i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    fprintf(f, "MKPACKAGE_SIGN_IN=%s\nMKPACKAGE_SIGN_OUT=%s\n", in ? in : "", out ? out : "");
    fclose(f);
}

/* Leaves a process behind that changes a byte of path later. */
static void scribble_later(const char *self, const char *path) {
#ifdef _WIN32
    char line[4096];
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    snprintf(line, sizeof line, "\"%s\" scribble \"%s\"", self, path);
    if (CreateProcessA(self, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
#else
    (void)self;
    if (fork() == 0) {
        pause_seconds(2);
        {
            FILE *f = fopen(path, "r+b");
            if (f) fseek(f, 0x50, SEEK_SET), fputc('I', f), fclose(f);
        }
        _exit(0);
    }
#endif
}

int main(int argc, char **argv) {
    const char *mode, *in, *out;
    unsigned char *data;
    long size = 0;
    int first = 2;
    note(argc, argv);
    if (argc >= 4 && !strcmp(argv[2], "-pass")) first = 4;
    if (argc < first + 1) {
        fprintf(stderr, "usage: sign-stand-in MODE [-pass SECRET] IN [OUT]\n");
        return 2;
    }
    mode = argv[1], in = path_of(argv[first], "-in="), out = argc > first + 1 ? path_of(argv[first + 1], "-out=") : in;
    if (!strcmp(mode, "fail")) {
        fprintf(stderr, "sign-stand-in: the key is locked\n");
        return 3;
    }
    if (!strcmp(mode, "nothing")) return 0;
    if (!strcmp(mode, "wait") || !strcmp(mode, "linger")) {
        pause_seconds(mode[0] == 'w' ? 300 : 30);
        return mode[0] == 'w' ? 4 : 0;
    }
    if (!strcmp(mode, "stubborn")) {
        signal(SIGTERM, SIG_IGN);
        pause_seconds(6);
        return store(out, (const unsigned char *)"", 0);
    }
    if (!strcmp(mode, "scribble")) {
        FILE *f;
        pause_seconds(2);
        if ((f = fopen(in, "r+b")) != NULL) fseek(f, 0x50, SEEK_SET), fputc('I', f), fclose(f);
        return 0;
    }
    if (!strcmp(mode, "delete")) return remove(in) == 0 ? 0 : 1;
    data = load(in, &size);
    if (!data) {
        fprintf(stderr, "sign-stand-in: cannot read %s\n", in);
        return 1;
    }
    if (!strcmp(mode, "meddle")) {
        data[0x50] ^= 0x20; /* "This program" -> "ThIs program" */
        if (store(in, data, size)) return 1;
    }
    if (strcmp(mode, "unsigned")) {
        unsigned pe = u32(data + 0x3C);
        size = sign(data, size);
        if (!strcmp(mode, "tamper")) data[pe / 2] ^= 0xFF;
        if (!strcmp(mode, "append")) data[size++] = 0x01;
    }
    if (store(out, data, size)) return 1;
    free(data);
    if (!strcmp(mode, "later")) scribble_later(argv[0], out);
    /* What a signer says when it is done, for mkpackage to show on failure. */
    printf("sign-stand-in: %s %s\n", mode, out);
    return 0;
}
