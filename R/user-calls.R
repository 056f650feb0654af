# Errors that R itself raises inside a long native computation, such as a
# time limit (setTimeLimit()) reached while a fit runs, carry the call of
# whichever package function made the .Call, a name the user never wrote.
# The long calls run under in_user_call(), which gives such an error the
# call of the function the user called instead.

in_user_call <- function(expr, call) {
  force(call)
  tryCatch(expr, error = function(e) {
    if (is_time_limit(e)) {
      stop(simpleError(conditionMessage(e), call))
    }
    stop(e)
  })
}

# R's messages for a time limit, in the session's language.
time_limit_messages <- function() {
  gettext(c("reached elapsed time limit", "reached CPU time limit"), domain = "R")
}

is_time_limit <- function(e) {
  message <- conditionMessage(e)
  any(startsWith(message, c(time_limit_messages(), "reached elapsed time limit", "reached CPU time limit")))
}
