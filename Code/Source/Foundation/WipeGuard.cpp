/*
 * Zeroes the guarded memory on destruction: the text if set, else the byte container, else the raw
 * buffer of mSize bytes.
 */
#include <trevalk/WipeGuard.h>

#include "winbase_mem.h"

namespace trevalk
{

WipeGuard::~WipeGuard()
{
    if (mText != nullptr)
        SecureZeroMemory(mText->data(), mText->size());
    else if (mBytes != nullptr)
        SecureZeroMemory(mBytes->data(), mBytes->size());
    else
        SecureZeroMemory(mBuffer, mSize);
}

} // namespace trevalk
