// A status message of the device for an output terminal of families 4110
// and 4126, through the device's interrupt endpoint and the family's status
// thread: the terminal asks the device for its output type once, and nothing
// else is sent.
#include "status_fixture.h"

namespace sttest
{
namespace
{
class FamilyStatus : public StatusFixture
{
};

TEST_F(FamilyStatus, OutputTerminalMessageSendsTheOneVendorRequest)
{
    for (const char *profile : {"family-4110", "family-4126"})
    {
        SCOPED_TRACE(profile);
        ASSERT_EQ(Start(profile), STATUS_SUCCESS);
        // The device reports headphones for output terminal 3.
        device->Registers()[testbed::VirtualDevice::RegisterKey(0x0800, 0x0300)] = {0x02, 0x03};
        device->ClearLog();
        device->PushInterrupt({0x00, 3}); // AudioControl interface, originator 3
        uactest::WaitForQuietDevice(*device);
        EXPECT_EQ(device->LogLines(), std::vector<std::string>{"C1 81 0800 0300 0002 < 02 03"});
        Close();
    }
}
} // namespace
} // namespace sttest
