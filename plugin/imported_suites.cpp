/*
 * Defines the plug-in's suite globals and the list that SuiteSet uses to fill them; the
 * terminator's version of 0 means that no optional entries follow.
 */
#include "suites.h"

const void* blocksSuite = nullptr;
const HostMenuSuite* menuSuite = nullptr;
const HostUnicodeStringSuite* unicodeStringSuite = nullptr;
const HostActionManagerSuite* actionManagerSuite = nullptr;
const HostUndoSuite* undoSuite = nullptr;

const ImportSuite ImportedSuiteList[] = {
    {"SP Blocks Suite", 2, &blocksSuite},
    {"AI Menu Suite", 11, &menuSuite},
    {"AI Unicode String Suite", 8, &unicodeStringSuite},
    {"AI Action Manager Suite", 5, &actionManagerSuite},
    {"AI Undo Suite", 7, &undoSuite},
    {nullptr, 0, nullptr},
};
