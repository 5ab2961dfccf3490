# rp_fit() on 10^7 and 10^8 rows: df = 5, five covariates (two binary, one
# integer-valued, two continuous), a time-varying effect of one of them
# (df = 2), all threads. Each size runs in a child process of its own:
#
#   Rscript bench/large.R               10^7 and 10^8 rows (the larger needs
#                                       about 14 GB; check `free -g` first)
#   BENCH_N=1e7 Rscript bench/large.R   one size
#
# The child makes the data column by column, collects garbage and resets
# the high-water mark of its resident memory (5 to /proc/self/clear_refs),
# then times rp_fit() and reads VmHWM. Reported: the time of the fit, the
# bytes of the data frame, the resident memory before the fit (the data
# and R), the peak during the fit, and the bytes X and dX would take if
# they were built (they are not: the fit evaluates its design row by row).
# Linux only.

ns <- as.numeric(strsplit(Sys.getenv("BENCH_N", "1e7,1e8"), ",")[[1]])
lib <- Sys.getenv("BENCH_LIB", "")

child <- function(n) {
  code <- sprintf('
    suppressPackageStartupMessages({
      if (nzchar("%s")) library(tavrel, lib.loc = "%s") else library(tavrel)
      library(survival)
    })
    n <- %.0f
    set.seed(5)
    d <- data.frame(x1 = rbinom(n, 1, 0.5))
    d$x2 <- rnorm(n)
    d$x3 <- rbinom(n, 1, 0.3)
    d$x4 <- sample.int(5L, n, replace = TRUE)
    d$x5 <- runif(n)
    lp <- 0.4 * d$x1
    lp <- lp - 0.3 * d$x2
    lp <- lp + 0.2 * d$x3 + 0.05 * d$x4 - 0.2 * d$x5 - 2
    # Weibull-like times, the shape depending on x1 (the time-varying effect).
    t <- (-log(runif(n)) / exp(lp))^(1 / (1.2 + 0.3 * d$x1))
    rm(lp)
    cens <- runif(n, 0, 2.5 * stats::median(t))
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
    fit <- rp_fit(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5, data = d, df = 5,
                  tvc = list(x1 = 2))
    secs <- proc.time()[[3]] - t0
    cat("RESULT", secs, status("VmHWM") - before, before, as.numeric(object.size(d)),
        length(coef(fit)), fit$convergence$code, fit$evaluations, "\\n")
    print(coef(fit))
  ', lib, lib, n)
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  on.exit(unlink(f))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", f), stdout = TRUE)
  cat(out, sep = "\n")
  res <- grep("^RESULT", out, value = TRUE)
  as.numeric(strsplit(trimws(sub("^RESULT", "", res)), " +")[[1]])
}

gb <- function(b) sprintf("%.2f", b / 2^30)
rows <- list()
for (n in ns) {
  r <- child(n)
  rows[[length(rows) + 1L]] <- data.frame(
    n = format(n, scientific = TRUE), p = r[5], `fit s` = sprintf("%.1f", r[1]),
    `data GB` = gb(r[4]), `resident before GB` = gb(r[3]), `peak of the fit GB` = gb(r[2]),
    `X and dX would be GB` = gb(16 * n * r[5]), converged = r[6] == 0, evaluations = r[7],
    check.names = FALSE)
}
tab <- do.call(rbind, rows)
cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---:", ncol(tab)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(tab))) cat("| ", paste(unlist(tab[i, ]), collapse = " | "), " |\n", sep = "")
if (nrow(tab) == 2L) {
  cat(sprintf("\nThe 10^8 fit takes %.1f times the 10^7 fit.\n",
              as.numeric(tab[2, "fit s"]) / as.numeric(tab[1, "fit s"])))
}
