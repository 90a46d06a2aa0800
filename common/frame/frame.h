// The frame that every program shares, in one include: the console and the
// end of a run, the command line, the texts of messages, the paths of the
// data files, and the exit statuses.
#pragma once

#include "console.h"
#include "dospath.h"
#include "exit_status.h"
#include "messages.h"
#include "options.h"
#include "paths.h"
