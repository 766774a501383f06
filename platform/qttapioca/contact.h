// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "contactbase.h"
#include "qttapiocaexport.h"

namespace QtTapioca {

// A contact as a type of its own, adding no behaviour to the inherited constructors and
// comparison.
class QTTAPIOCA_EXPORT Contact : public ContactBase
{
    Q_OBJECT
public:
    using ContactBase::ContactBase;
};

} // namespace QtTapioca
