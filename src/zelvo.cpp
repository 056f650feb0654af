// Zelvo's native sources are organised by layer, one directory each:
//   host/        the .Call boundary: registration (init.cpp), argument
//                conversion, the R-facing routines;
//   numeric/     GSL error capture, owning pointers, log-space and series
//                helpers;
//   matrix/      the PAM matrix power and small matrix utilities;
//   models/      the pair likelihoods, one source per model;
//   estimation/  objectives and the Brent and simplex driver loops.
// This file holds only this map. R CMD check looks for a source file at the
// top of src/ and does not look into the directories.
