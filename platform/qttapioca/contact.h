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
