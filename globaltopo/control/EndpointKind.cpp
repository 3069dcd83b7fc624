// Endpoint kinds and the name prefixes of the device's wave subdevices.
#include "control/control.h"

const PCWSTR ENDPOINT_NAME_PREFIXES[ENDPOINT_KIND_COUNT] = {
    u"Stream",    u"SPK",      u"HP",           u"SPDIF",     u"HDMI",  u"DisplayPort", u"Line",
    u"Mic",       u"Aux",      u"CD",           u"Video",     u"FMic",  u"Telephone",   u"HandSet",
    u"HeadSet",   u"Speakerphone", u"StereoMix", u"FHP",      u"Rec",
};
