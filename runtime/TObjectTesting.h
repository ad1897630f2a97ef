#pragma once
// For tests only: switches the memory notes on or off regardless of the ShowMemoryNotes
// build setting. The IgnoreClasses list still applies.

void SetMemoryNotesOverride(bool enabled);
void ClearMemoryNotesOverride();
