# Peak memory of rp_fit() against the bytes of its model frame and design,
# measured in child processes, one per fit:
#
#   Rscript bench/memory.R                  the installed tavrel
#   Rscript bench/memory.R LIB1 LIB2 ...    the tavrel of each library, in turn
#   BENCH_N=1e6,1e7 BENCH_DF=1,5 Rscript bench/memory.R
#
# Each child makes the data (three covariates, Weibull-like times, 40-50%
# censored), collects garbage, resets the kernel's high-water mark of its
# resident memory (writing 5 to /proc/self/clear_refs), fits, and reads
# VmHWM from /proc/self/status. The peak of the fit is VmHWM less the
# resident memory before the fit, so it counts everything the fit holds at
# its worst moment: R's heap, garbage not yet collected, the threads'
# scratch. "frame + design" is 8 n (2 + q) bytes of the model frame (the
# Surv matrix and q covariate columns) plus 8 n p for each of X and dX,
# whether or not the fit builds them. Linux only. The libraries are
# measured in alternation, so that the load of a shared machine affects
# them alike. Prints a Markdown table.

args <- commandArgs(trailingOnly = TRUE)
libs <- if (length(args)) normalizePath(args) else ""
ns <- as.numeric(strsplit(Sys.getenv("BENCH_N", "1e6,1e7"), ",")[[1]])
dfs <- as.integer(strsplit(Sys.getenv("BENCH_DF", "1,5"), ",")[[1]])
threads <- Sys.getenv("BENCH_THREADS", "")

child <- function(lib, n, df) {
  code <- sprintf('
    suppressPackageStartupMessages({
      if (nzchar("%s")) library(tavrel, lib.loc = "%s") else library(tavrel)
      library(survival)
    })
    if (nzchar("%s")) Sys.setenv(RCPP_PARALLEL_NUM_THREADS = "%s")
    n <- %.0f
    set.seed(2)
    d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), x3 = runif(n))
    t <- (-log(runif(n)) / exp(0.5 * d$x1 - 0.4 * d$x2 + 0.3 * d$x3 - 2))^(1 / 1.3)
    cens <- runif(n, 0, 2 * stats::median(t))
    d$time <- pmin(t, cens)
    d$status <- as.numeric(t <= cens)
    rm(t, cens)
    status <- function(key) {
      x <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", x)) * 1024
    }
    invisible(gc(full = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    before <- status("VmRSS")
    t0 <- proc.time()[[3]]
    fit <- rp_fit(Surv(time, status) ~ x1 + x2 + x3, data = d, df = %d)
    secs <- proc.time()[[3]] - t0
    cat(status("VmHWM") - before, secs, length(coef(fit)), "\\n")
  ', lib, lib, threads, threads, n, df)
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  on.exit(unlink(f))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", f), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

rows <- list()
for (n in ns) for (df in dfs) for (lib in libs) {
  r <- child(lib, n, df)
  p <- r[3]
  frame <- 8 * n * (2 + 3)
  design <- 2 * 8 * n * p
  rows[[length(rows) + 1L]] <- data.frame(
    build = if (nzchar(lib)) basename(lib) else "installed", n = format(n, scientific = TRUE),
    df = df, p = p, `time s` = sprintf("%.2f", r[2]),
    `peak MB` = sprintf("%.0f", r[1] / 2^20),
    `frame + design MB` = sprintf("%.0f", (frame + design) / 2^20),
    `peak / (frame + design)` = sprintf("%.2f", r[1] / (frame + design)),
    `peak / design` = sprintf("%.2f", r[1] / design), check.names = FALSE)
  cat(sprintf("  [n = %g, df = %d, %s done]\n", n, df, basename(lib)))
}
tab <- do.call(rbind, rows)
cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---:", ncol(tab)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(tab))) cat("| ", paste(unlist(tab[i, ]), collapse = " | "), " |\n", sep = "")
