# Constants R shares with the native code: the distance range of the
# estimators, the settings of the joint fits (their defaults and largest
# values) and the most rate categories. They are written once, in the
# native code, and read from it when the package loads, so that R's checks
# and messages cannot drift from what the native code does.
distance_range <- NULL
fit_control_defaults <- NULL
fit_control_most <- NULL
gamma_categories_most <- NULL

.onLoad <- function(libname, pkgname) {
  constants <- .Call(zelvo_constants)
  namespace <- topenv(environment(.onLoad))
  assign("distance_range", constants$distance_range, envir = namespace)
  assign("fit_control_defaults", as.list(constants$control_defaults), envir = namespace)
  assign("fit_control_most", constants$control_most, envir = namespace)
  assign("gamma_categories_most", constants$gamma_categories_most, envir = namespace)
}
