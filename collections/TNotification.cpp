/*
 * Enters the notification dictionary class in the class registry at start-up.
 */
#include "collections/TNotification.h"

void TResponderUnitInitialize()
{
    RegisterClass(TNotification::Class());
}
