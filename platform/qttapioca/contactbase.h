// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "channeltarget.h"
#include "qttapiocaexport.h"

namespace QtTapioca {

class QTTAPIOCA_EXPORT ContactBase : public ChannelTarget
{
    Q_OBJECT
public:
    using ChannelTarget::ChannelTarget;
    // The same contact: the same connection, handle type and handle.
    bool operator==(const ContactBase &other) const;
    bool operator!=(const ContactBase &other) const { return !(*this == other); }
};

} // namespace QtTapioca
