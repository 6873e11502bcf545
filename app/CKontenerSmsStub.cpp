// Placeholder for the SMS about a new alarm until the SMS sender is built:
// the event road calls it for every stored event and nothing is sent.
#include "app/CKontener.h"

void CKontener::sendSMS(Event*) {}
