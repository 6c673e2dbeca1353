/*
 * Compares the control codes, attribute ids, protocol header layout and interface ids from the
 * reader and framework headers with values written out by hand. This catches a header value that
 * drifted from what the callers on either side expect.
 */
#include "winsmcrd.h"
#include "wudfddi.h"

#include <gtest/gtest.h>

#include <cstring>

// The control codes worked out by hand: device type 0x31 in the upper 16 bits,
// the function number shifted left by two, buffered, any access.
TEST(SmartcardConstantsTest, ControlCodesHaveTheReaderValues)
{
    // Each row pairs a header macro with its expected value. For example, IOCTL_SMARTCARD_TRANSMIT
    // is function 5: 0x31 << 16 | 5 << 2 = 0x310014.
    const struct
    {
        ULONG code;
        ULONG value;
    } codes[] = {
        {IOCTL_SMARTCARD_POWER, 0x310004},         {IOCTL_SMARTCARD_GET_ATTRIBUTE, 0x310008},
        {IOCTL_SMARTCARD_SET_ATTRIBUTE, 0x31000C}, {IOCTL_SMARTCARD_CONFISCATE, 0x310010},
        {IOCTL_SMARTCARD_TRANSMIT, 0x310014},      {IOCTL_SMARTCARD_EJECT, 0x310018},
        {IOCTL_SMARTCARD_SWALLOW, 0x31001C},       {IOCTL_SMARTCARD_IS_PRESENT, 0x310028},
        {IOCTL_SMARTCARD_IS_ABSENT, 0x31002C},     {IOCTL_SMARTCARD_SET_PROTOCOL, 0x310030},
        {IOCTL_SMARTCARD_GET_STATE, 0x310038},     {IOCTL_SMARTCARD_GET_LAST_ERROR, 0x31003C},
        {IOCTL_SMARTCARD_GET_PERF_CNTR, 0x310040},
    };
    for (const auto& entry : codes)
        EXPECT_EQ(entry.value, entry.code);
}

TEST(SmartcardConstantsTest, AttributeIdsHaveTheReaderValues)
{
    EXPECT_EQ(0x00010100u, SCARD_ATTR_VENDOR_NAME);
    EXPECT_EQ(0x00010101u, SCARD_ATTR_VENDOR_IFD_TYPE);
    EXPECT_EQ(0x00060150u, SCARD_ATTR_CHARACTERISTICS);
    EXPECT_EQ(0x00080201u, SCARD_ATTR_CURRENT_PROTOCOL_TYPE);
    EXPECT_EQ(0x00090303u, SCARD_ATTR_ATR_STRING);
    EXPECT_EQ(0x7FFF0001u, SCARD_ATTR_DEVICE_UNIT);
    EXPECT_EQ(0x7FFF0002u, SCARD_ATTR_DEVICE_IN_USE);
    EXPECT_EQ(0x7FFF0003u, SCARD_ATTR_DEVICE_FRIENDLY_NAME);
}

TEST(SmartcardConstantsTest, ProtocolHeaderIsTwoLittleEndianWords)
{
    // Protocol T=1 is mask 2 and the structure is 8 bytes, so a little-endian host lays it out as
    // 02 00 00 00 08 00 00 00.
    const SCARD_IO_REQUEST header = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
    unsigned char bytes[8];
    std::memcpy(bytes, &header, sizeof bytes);
    const unsigned char expected[8] = {0x02, 0, 0, 0, 0x08, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, bytes, sizeof bytes));
}

TEST(SmartcardConstantsTest, InterfaceIdsAreDistinct)
{
    const IID* ids[] = {&IID_IUnknown,
                        &IID_IClassFactory,
                        &IID_IDriverEntry,
                        &IID_IPnpCallbackHardware,
                        &IID_IPnpCallback,
                        &IID_IRequestCallbackCancel,
                        &IID_IQueueCallbackDeviceIoControl,
                        &IID_IWDFObject,
                        &IID_IWDFDriver,
                        &IID_IWDFDeviceInitialize,
                        &IID_IWDFDevice,
                        &IID_IWDFIoQueue,
                        &IID_IWDFIoRequest,
                        &IID_IWDFMemory};
    // Two distinct entries compare equal only if the pointers are the same, so no two of these
    // constants may share a value.
    for (const IID* a : ids)
        for (const IID* b : ids)
            EXPECT_EQ(a == b, *a == *b);
    // One id spelled out in full and compared with the header's constant.
    const IID cancel = {0x4E9F1A77, 0x4587, 0x4235, {0x81, 0xC4, 0xE6, 0xD2, 0x45, 0x45, 0xA6, 0x56}};
    EXPECT_EQ(cancel, IID_IRequestCallbackCancel);
}
