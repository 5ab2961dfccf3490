# Installs the packages that are missing or older than their minimum
# version, from the repositories R is configured with (getOption("repos")).
# Does nothing, and needs no network, when every requirement is met (unless
# --latest is given).
#
#   Rscript tools/install-deps.R [options] [requirement ...]
#
# A requirement is a package name with an optional minimum version, written
# as in DESCRIPTION: "testthat (>= 3.1.6)", or just "roxygen2".
#
#   --description[=FIELDS]  also read the requirements of ./DESCRIPTION, from
#                           the comma-separated FIELDS (default
#                           Depends,Imports,LinkingTo,Suggests)
#   --latest=PKGS           upgrade these (comma-separated) to the version of
#                           the repository when the installed one is older;
#                           when the repository cannot be read, keep the
#                           installed version if it meets its minimum
#   --dry-run               say what would be installed, and install nothing
#
# Examples:
#   Rscript tools/install-deps.R --description --latest=testthat
#   Rscript tools/install-deps.R --description=Depends,Imports,LinkingTo
#   Rscript tools/install-deps.R "bench (>= 1.1.0)" flexsurv
#
# Packages go into the first library of R_LIBS when R_LIBS is set (a private
# library), and otherwise into the user library R_LIBS_USER, which is
# created when missing. install.packages() brings in the dependencies of
# what it installs, and upgrades those that are older than the versions the
# installed package requires.
#
# Whether a package is installed, and in which version, is read from its
# DESCRIPTION file without loading it: loading one (testthat, say) loads
# its dependencies too, and a dependency that the install below updates
# could then not be loaded in its new version in this session.

args <- commandArgs(trailingOnly = TRUE)

fail <- function(...) stop(..., call. = FALSE)

# "pkg (>= 1.2)" -> list(package = "pkg", version = "1.2"); version NA
# when none is given. Only minimum versions (>=) are understood.
parse_requirement <- function(x) {
  x <- gsub("[[:space:]]+", " ", trimws(x))
  m <- regmatches(x, regexec("^([[:alnum:].]+) ?(\\( ?([<>=]+) ?([0-9][0-9.-]*) ?\\))?$", x))[[1L]]
  if (!length(m)) fail("Cannot read the requirement \"", x, "\": give a package name, ",
                       "optionally with a minimum version, as in \"testthat (>= 3.1.6)\".")
  if (nzchar(m[4L]) && m[4L] != ">=") {
    fail("The requirement \"", x, "\" uses ", m[4L], "; only minimum versions (>=) are supported.")
  }
  list(package = m[2L], version = if (nzchar(m[5L])) m[5L] else NA_character_)
}

split_field <- function(value) {
  if (is.na(value)) return(character())
  parts <- trimws(strsplit(value, ",", fixed = TRUE)[[1L]])
  parts[nzchar(parts)]
}

description_requirements <- function(fields, file = "DESCRIPTION") {
  if (!file.exists(file)) fail("--description: there is no ", file, " in ", getwd(), ".")
  dcf <- read.dcf(file)
  unknown <- setdiff(fields, c("Depends", "Imports", "LinkingTo", "Suggests", "Enhances"))
  if (length(unknown)) fail("--description: unknown field ", paste(unknown, collapse = ", "), ".")
  fields <- intersect(fields, colnames(dcf))
  unlist(lapply(fields, function(f) split_field(dcf[1L, f])), use.names = FALSE)
}

# The DESCRIPTION fields of the package that library(pkg) would load, or
# NULL when it is not installed.
installed_description <- function(pkg) {
  path <- system.file("DESCRIPTION", package = pkg)
  if (!nzchar(path)) return(NULL)
  read.dcf(path, fields = c("Version", "Priority"))[1L, ]
}

meets <- function(version, minimum) {
  is.na(minimum) || package_version(version) >= package_version(minimum)
}

# Command line.
use_description <- NULL
dry_run <- FALSE
latest <- character()
reqs <- character()
for (a in args) {
  if (a == "--description") {
    use_description <- c("Depends", "Imports", "LinkingTo", "Suggests")
  } else if (startsWith(a, "--description=")) {
    use_description <- split_field(sub("^--description=", "", a))
  } else if (a == "--dry-run") {
    dry_run <- TRUE
  } else if (startsWith(a, "--latest=")) {
    latest <- c(latest, split_field(sub("^--latest=", "", a)))
  } else if (startsWith(a, "--")) {
    fail("Unknown option ", a, "; the options are --description[=FIELDS], --latest=PKGS ",
         "and --dry-run.")
  } else {
    reqs <- c(reqs, a)
  }
}
if (!is.null(use_description)) reqs <- c(description_requirements(use_description), reqs)
reqs <- c(reqs, setdiff(latest, vapply(lapply(reqs, parse_requirement), `[[`, "", "package")))
reqs <- lapply(reqs, parse_requirement)

# R itself cannot be installed from here: say so when it is too old.
is_r <- vapply(reqs, function(r) r$package == "R", logical(1))
for (r in reqs[is_r]) {
  if (!meets(getRversion(), r$version)) {
    fail("This needs R >= ", r$version, "; this is R ", getRversion(), ".")
  }
}
reqs <- reqs[!is_r]

# One minimum per package: the highest of those given.
pkgs <- unique(vapply(reqs, `[[`, "", "package"))
minimum <- vapply(pkgs, function(p) {
  v <- Filter(Negate(is.na), lapply(Filter(function(r) r$package == p, reqs), `[[`, "version"))
  if (!length(v)) NA_character_ else as.character(max(package_version(unlist(v))))
}, "")

status <- function(p) {
  d <- installed_description(p)
  if (is.null(d)) return("missing")
  if (identical(unname(d[["Priority"]]), "base")) return("base")
  if (!meets(d[["Version"]], minimum[[p]])) return("old")
  "ok"
}
state <- vapply(pkgs, status, "")

repos <- getOption("repos")
have_repos <- length(repos) && !any(repos == "@CRAN@")

# --latest: compare with the repository's version. Not reaching the
# repository is not an error when the installed version meets its minimum.
upgrade <- character()
latest <- intersect(latest, pkgs[state == "ok"])
if (length(latest)) {
  av <- if (have_repos) {
    # Warnings are expected on the way (a mirror without PACKAGES.rds, say);
    # what counts is whether the index was read.
    tryCatch(suppressWarnings(utils::available.packages(repos = repos)),
             error = function(e) NULL)
  }
  if (is.null(av) || !nrow(av)) {
    message("The repository cannot be read; keeping the installed ",
            paste(latest, collapse = ", "), ".")
  } else {
    for (p in intersect(latest, rownames(av))) {
      if (package_version(installed_description(p)[["Version"]]) <
          package_version(av[p, "Version"])) {
        upgrade <- c(upgrade, p)
      }
    }
  }
}

todo <- c(pkgs[state %in% c("missing", "old")], upgrade)
why <- ifelse(todo %in% upgrade, "newer in the repository",
              ifelse(state[todo] == "missing", "missing",
                     paste0("older than ", minimum[todo])))
if (dry_run) {
  if (length(todo)) {
    message("Would install: ", paste0(todo, " (", why, ")", collapse = ", "))
  } else {
    message("Nothing to install.")
  }
} else if (length(todo)) {
  if (!have_repos) {
    fail("No package repository is set, so ", paste(todo, collapse = ", "),
         " cannot be installed. Set one for R, e.g. in ~/.Rprofile: ",
         "options(repos = c(CRAN = \"<address of a CRAN mirror>\")).")
  }
  lib <- Sys.getenv("R_LIBS")
  if (!nzchar(lib)) lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib)) fail("Neither R_LIBS nor R_LIBS_USER is set; cannot choose a library.")
  lib <- path.expand(strsplit(lib, .Platform$path.sep)[[1L]][1L])
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  message("Installing into ", lib, ": ",
          paste0(todo, " (", why, ")", collapse = ", "))
  # R's own option when it is set, else up to 8 parallel installs.
  ncpus <- getOption("Ncpus", max(1L, min(8L, parallel::detectCores(), na.rm = TRUE)))
  utils::install.packages(todo, lib = lib, repos = repos, Ncpus = ncpus)
  after <- vapply(todo, status, "")
  bad <- todo[after != "ok"]
  if (length(bad)) {
    found <- vapply(bad, function(p) {
      d <- installed_description(p)
      if (is.null(d)) "not installed" else paste0("found ", d[["Version"]], " in ",
                                                  dirname(dirname(system.file("DESCRIPTION", package = p))))
    }, "")
    fail("Could not install ", paste0(bad, " (", ifelse(is.na(minimum[bad]), "", paste0("needs ", minimum[bad], "; ")),
                                      found, ")", collapse = ", "),
         ". Either the repository has no version of it (new enough), or an older copy comes ",
         "first on .libPaths().")
  }
}
