# Installs the named packages that are not already installed, into the
# user library, from the repositories R is configured with
# (getOption("repos")). Does nothing (and needs no network) when all are
# present.
#   Rscript tools/install-deps.R Rcpp RcppParallel testthat
pkgs <- commandArgs(trailingOnly = TRUE)
# Whether a package is installed is asked without loading it: loading one
# (testthat, say) loads its dependencies too, and a dependency that the
# install below updates could then not be loaded in its new version in this
# session.
installed <- function(p) nzchar(system.file(package = p))
missing <- pkgs[!vapply(pkgs, installed, logical(1))]
if (length(missing)) {
  repos <- getOption("repos")
  if (!length(repos) || any(repos == "@CRAN@")) {
    stop("No package repository is set, so ", paste(missing, collapse = ", "),
         " cannot be installed. Set one for R, e.g. in ~/.Rprofile: ",
         "options(repos = c(CRAN = \"<address of a CRAN mirror>\")).",
         call. = FALSE)
  }
  lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib)) stop("R_LIBS_USER is not set; cannot choose a user library.")
  lib <- path.expand(strsplit(lib, .Platform$path.sep)[[1L]][1L])
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  message("Installing into ", lib, ": ", paste(missing, collapse = ", "))
  ncpus <- max(1L, min(8L, parallel::detectCores(), na.rm = TRUE))
  install.packages(missing, lib = lib, repos = repos, Ncpus = ncpus)
  still <- missing[!vapply(missing, installed, logical(1))]
  if (length(still)) stop("Could not install: ", paste(still, collapse = ", "))
}
