// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "contactbase.h"

namespace QtTapioca {

class Contact : public ContactBase
{
    Q_OBJECT
public:
    using ContactBase::ContactBase;
};

} // namespace QtTapioca
