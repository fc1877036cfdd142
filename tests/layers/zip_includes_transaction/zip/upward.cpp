// A ZIP module that reaches up into the transaction layer.
#include "transaction/apply_update.h"
#include "zip/zip_reader.h"
