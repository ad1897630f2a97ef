#pragma once
// TNotification: a dictionary that carries a notification's information. It adds nothing to
// TDictionary; TResponderUnitInitialize registers it with the class registry at start-up.

#include "collections/TDictionary.h"

class TNotification : public TDictionary {
    KILN_CLASS(TNotification, TDictionary)
};

void TResponderUnitInitialize();
