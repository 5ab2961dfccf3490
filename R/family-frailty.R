# The shared frailty family: a frailty() term whose clusters share a gamma
# or log-normal frailty multiplying the (excess) hazard, on the hazard
# scale; its likelihood is that of rp_negloglik_frailty(), marginal over
# the frailty, and its object keeps the frailty record (frailty_info()).

family_frailty <- function() {
  rp_family(
    name = "frailty",
    claims = function(kind) isTRUE(kind$frailty),
    accepts = list(scales = "hazard", frailty = TRUE, cluster = FALSE, robust = FALSE,
                   weights = "cluster"),
    messages = list(
      scale = function(opts) {
        sprintf(paste0("A frailty() term needs scale = \"hazard\" (the frailty ",
                       "multiplies the hazard), not \"%s\"."), opts$scale)
      },
      cluster = function(opts) frailty_cluster_refusal(),
      robust = function(opts) frailty_cluster_refusal(),
      cure = function(opts) cure_refusal("a frailty term"),
      interval = function(opts) frailty_interval_refusal()),
    matrices = TRUE,
    start = ordinary_start,
    design = eta_design,
    prepare = frailty_prepare,
    objective = frailty_objective,
    starts = frailty_starts,
    after = frailty_after,
    boundary = frailty_boundary,
    finish = frailty_finish,
    complete = function(fit, fd) {
      fit$frailty <- frailty_object(fit$frailty, fd$frailty_id)
      fit
    },
    anova_line = frailty_anova_line,
    scores = function(...) {
      stop(paste0("\"score\" and \"dfbeta\" residuals are not defined per row for a ",
                  "frailty model, whose likelihood is a product over clusters."),
           call. = FALSE)
    }
  )
}

frailty_cluster_refusal <- function() {
  paste0("A frailty() term cannot be combined with `cluster`, a cluster() ",
         "term or `robust = TRUE`: the frailty models the correlation within ",
         "clusters, so its model-based variance is the one to use, and a ",
         "sandwich would correct for a correlation the model already has.")
}
