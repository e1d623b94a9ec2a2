#include "ZKNetLinker.h"

#include <atomic>

void ZKNetLinker::SetLastErrorNoPtr(int* code, int* detail)
{
    code_ = code;
    detail_ = detail;
}

// Reader and writer threads may fail at once: the fields are written atomically.
void ZKNetLinker::SetLastErrorNo(int code, int detail)
{
    if (code_) {
        std::atomic_ref<int>(*code_).store(code, std::memory_order_relaxed);
    }
    if (detail_) {
        std::atomic_ref<int>(*detail_).store(detail, std::memory_order_relaxed);
    }
}
