// Marks what libzkhp.so exports; everything else stays inside the library.
#pragma once

#define ZKHP_API __attribute__((visibility("default")))
