// What a run of the updater that was cut short (killed, its terminal closed, the power gone) left
// behind is put right at the next start, before anything reads the game: an install whose journal
// stands in the game folder is finished or undone (CommitJournal.h), and the temporary data folders
// of runs that no longer live are removed.
#pragma once

#include "Installer/Source/Runtime/OpResult.h"

// Looks for the journal of an interrupted install in the installed game's folder, its test realm's
// folder and the destination given on the command line, and recovers each. The result is empty when
// nothing was found; else one message (code 1) saying what was found and done, or an error (code 3)
// naming what could not be put right, after which nothing may patch the game.
OpResult RecoverInterruptedRun();
