# The names that results give to the sequences a user passed: the name the
# sequence carries itself (a named string, a one-sequence set), else the
# name of the element it was taken from (set$HBA_human, set[["HBA_human"]],
# set[[2]] of a named set), else, as a last resort, the expression written
# in the call when it is short and is a plain name or call (never one with
# `$`, whose element name the second rule gives), else a default.

call_sequence_label <- function(value, expression, env, default) {
  own <- carried_sequence_name(value)
  if (!is.null(own)) {
    return(own)
  }
  element <- element_name(expression, env)
  if (!is.null(element)) {
    return(element)
  }
  if (is.name(expression) || is.call(expression)) {
    text <- paste(deparse(expression, width.cutoff = 60L), collapse = "")
    if (nchar(text) <= 40L && !grepl("$", text, fixed = TRUE) && !grepl("[[", text, fixed = TRUE)) {
      return(text)
    }
  }
  default
}

# The one name of a value that holds one sequence (a named string, a list
# or an AAStringSet of one named element); NULL otherwise.
carried_sequence_name <- function(value) {
  if (is.null(value) || is.function(value)) {
    return(NULL)
  }
  own <- tryCatch(base::names(value), error = function(e) NULL)
  if (length(value) == 1L && length(own) == 1L && !is.na(own) && nzchar(own)) own else NULL
}

# The name of the element an expression takes from a set: the key of `$`,
# the string in `[[ ]]` or `[ ]`, or the name at a position, looked up when
# the set is a variable (so nothing is evaluated twice that could have side
# effects).
element_name <- function(expression, env) {
  if (!is.call(expression) || length(expression) != 3L) {
    return(NULL)
  }
  operator <- expression[[1]]
  if (identical(operator, as.name("$"))) {
    return(as.character(expression[[3]]))
  }
  if (!(identical(operator, as.name("[[")) || identical(operator, as.name("[")))) {
    return(NULL)
  }
  key <- expression[[3]]
  if (is.character(key) && length(key) == 1L && !is.na(key) && nzchar(key)) {
    return(key)
  }
  if (is.null(env) || !is.name(expression[[2]]) || !(is.numeric(key) || is.name(key))) {
    return(NULL)
  }
  looked_up <- tryCatch({
    set_names <- base::names(eval(expression[[2]], env))
    position <- eval(key, env)
    if (is.character(position) && length(position) == 1L) {
      position
    } else if (is.numeric(position) && length(position) == 1L && !is.na(position) &&
      position >= 1 && position <= length(set_names)) {
      set_names[[position]]
    }
  }, error = function(e) NULL)
  if (is.character(looked_up) && length(looked_up) == 1L && !is.na(looked_up) && nzchar(looked_up)) {
    looked_up
  } else {
    NULL
  }
}
