#' Fit a flexible parametric (Royston-Parmar) survival model
#'
#' Fits a model in which a transform of the survival function is a
#' restricted cubic spline in log time plus covariate effects (Royston and
#' Parmar, 2002):
#' \deqn{g(S(t \mid z)) = \eta(t, z) = \gamma_0 + s(\log t; \gamma) + z'\beta,}
#' with \eqn{g(S) = \log(-\log S)} on the `"hazard"` scale (proportional
#' hazards), \eqn{g(S) = \log(1/S - 1)} on the `"odds"` scale (proportional
#' odds) and \eqn{g(S) = -\Phi^{-1}(S)} on the `"normal"` scale. With `df = 1`
#' the spline is linear in log time and the models are the Weibull,
#' log-logistic and log-normal models. The likelihood and its gradient are
#' computed by [rp_negloglik()].
#'
#' @section Knots:
#' The spline has `df` degrees of freedom: `df - 1` interior knots and two
#' boundary knots, all on the log-time scale. By default
#' (`rp_control(knot_rule = "quantile")`) the interior knots are at the
#' quantiles `j / df`, `j = 1, ..., df - 1`, of the log event times (R's
#' default quantile type 7; weighted quantiles with case weights, see Case
#' weights) and the boundary knots at the smallest and
#' largest log event time. `knot_rule = "stata"` places them as Stata's
#' `stpm2` does (centiles rounded to whole percents, quantile type 2), for
#' comparison with Stata results. `knots` and `bknots` override the rule.
#' The fitted knots are stored in the result (`$knots`, `$tvc_knots`) and
#' prediction reuses them.
#'
#' @section Time-varying effects:
#' `tvc = list(x = 2)` lets the effect of the covariate column `x` vary with
#' log time: the design gains the columns `x * rcs_basis(log t, k)` named
#' `x:rcs1`, `x:rcs2`, ..., with knots `k` for 2 degrees of freedom chosen by
#' the same rule and the same boundary knots. The main effect of `x` stays
#' in `formula`. A name is a column of the covariate model matrix (a dummy
#' column such as `sexfemale`) or a term of `formula` such as a factor,
#' which stands for all its columns: `tvc = list(celltype = 2)` gives every
#' dummy column of `celltype` the time-varying effect (as `stpm2` takes
#' variable names). For a term of one variable, such as `factor(sex)`, the
#' variable's name (`sex`) works too.
#'
#' @section Estimation:
#' The starting values come from a Nelson-Aalen estimate of the marginal
#' cumulative hazard (with risk sets that respect delayed entry), transformed
#' to the link scale and smoothed by the spline; where that start gives an
#' undefined likelihood, a Weibull-type start with eta linear and increasing
#' in log time, which always gives a finite one. The negative log-likelihood
#' is minimised by Newton steps on its analytic Hessian (computed with the
#' value and gradient in one pass over the data) in coordinates in which the
#' design is orthonormal, halving a step until the value falls, until the
#' Newton decrement is below `rp_control()`'s `tol`; only where that fails
#' does [stats::nlminb()] take over, followed by Newton steps again
#' (`rp_control(optimizer = "nlminb")` or `"BFGS"` runs the quasi-Newton
#' optimiser first). The variance matrix is the inverse of the analytic
#' Hessian at the estimates. All coefficients are reported for the design
#' described above.
#' With delayed entry the maximum can lie on the edge of the region where
#' the likelihood is defined (no row's survival rising from entry to exit):
#' censored rows gain from a falling cumulative hazard, so where few events
#' follow the entry times of many rows (a period analysis, say), the
#' fitted survival of some rows is constant from entry to exit at the
#' maximum. Newton steps then continue along that edge (see
#' [rp_control()]); `$convergence$message` says how many rows are held
#' there, and the variance matrix is that of the fit with those rows held,
#' \eqn{Z (Z'HZ)^{-1} Z'} for a basis \eqn{Z} of the directions along the
#' edge (zero across it), the sampling variance of estimates that stay on
#' the edge. A fit with time-varying effects that does not converge from
#' the automatic start (or from `init`) is fitted again from the maximum of
#' the model without them (their coefficients held at zero); that fit is
#' kept when it converges or reaches a higher log-likelihood, and
#' `$convergence$message` then says so.
#' Failure to converge, an undefined likelihood at the estimates, or a
#' Hessian that is not positive definite gives a warning and is recorded in
#' `$convergence`. So do estimates that may be infinite (a factor level
#' without events, say): at the estimates the log-likelihood is checked along
#' each coefficient's direction of the variance matrix, where a finite
#' maximum falls by about 1/2 one standard error away; where it does not
#' fall, the coefficient is named in a warning and in
#' `$convergence$infinite`, also when the fit converged. The check evaluates
#' the likelihood only along directions in which the curvature changed over
#' the last Newton step (along a direction of ever rising likelihood a full
#' step shrinks it by a factor of about e), and along all of them after the
#' quasi-Newton fallback. For more than 200,000 rows the conditioning of the
#' design and a first Newton fit use a systematic sample of 50,000 rows,
#' whose estimates start the fit to all rows (see [rp_fitter()]). The
#' numerical work is done by [rp_fitter()], which fits design matrices
#' directly. When the design matrices would take more than 16 MiB, the
#' likelihood builds each row's spline, covariate and time-varying columns
#' from the log times, the knots and the covariates as it sums (the
#' covariates read in place where every term is a numeric variable), so
#' that the design takes no memory of its own: a fit then needs little more
#' than its model frame (see `design` in [rp_control()]; the estimates are
#' the same to the last bit).
#'
#' @section Case weights:
#' `weights` are non-negative case weights: the log-likelihood is the
#' weighted sum of the rows' contributions and the variance the inverse of
#' its Hessian, as in [survival::survreg()] (for the robust variance with
#' weights see Robust variance); integer weights give the fit of
#' the data with each row repeated that many times. A row of weight zero adds
#' nothing to the fit; `nobs()`, `$n`, `$events` and `BIC()` count only the
#' rows of positive weight, as for [stats::lm()]. The default knots are
#' placed at the weighted quantiles of the log event times of the rows with
#' positive weight (of the interval midpoints for interval-censored data),
#' by the quantile definition of the knot rule: whole-number weights are
#' frequency weights, whose knots are exactly those of the data with each
#' row repeated (as flexsurv's `flexsurvspline()` places them); other
#' weights are first rescaled to sum to the number of those events, so that
#' multiplying them by a constant leaves the knots unchanged and equal
#' weights give the unweighted knots. The starting values use the
#' unweighted Nelson-Aalen estimate of those rows. At least one event must
#' have a positive weight, and the weights must sum to at most 1e15: the
#' fit's tolerances are absolute on the log-likelihood, which the weights
#' scale (dividing all weights by a constant leaves the estimates unchanged
#' and multiplies the variance by the constant, with the same knots: those
#' of whole-number weights, which count repeated rows, may move).
#'
#' @section Relative survival:
#' With `bhazard`, the expected (population) hazard at each row's exit
#' time, the model is an excess-hazard model: the hazard of a row is
#' \eqn{h^*(t) + h(t)}, with \eqn{h^*} the background hazard and \eqn{h}
#' the Royston-Parmar hazard, which is then the excess hazard; its survival
#' function is the net (relative) survival. Each event contributes
#' \eqn{\log(h^* + h)}; the expected cumulative hazard does not depend on the
#' coefficients and is left out of the log-likelihood, as flexsurv and rstpm2
#' leave it out. Only the total hazard has to be a hazard: at an event with
#' \eqn{h^* > 0} the excess hazard \eqn{h} may be negative (the spline
#' \eqn{\eta} may fall in log time there), and its event term is undefined
#' only where \eqn{h^* + h \le 0}. The excess cumulative hazard may still
#' not fall (net survival not rise) between entry and exit, at events as at
#' other rows: otherwise data in which every row has delayed entry would
#' have a likelihood rising without bound. `stpm2`
#' maximises the same likelihood. The maximum can have events of negative
#' excess hazard where the expected hazard is high (old patients late in
#' follow-up, say, with a time-varying effect of age); `print()` and
#' `summary()` say at how many (`$convergence$negative_excess`).
#' Events with \eqn{h^* = 0} and all-cause fits keep the rule of
#' [rp_negloglik()]. `bhazard` must be finite and non-negative on every event
#' of positive weight; on other rows (censored, or of weight zero) it is not
#' used, and an `NA` there does not drop the row. [rp_fitter()] applies the
#' same rule.
#' `predict()` then gives net survival, the excess hazard, the excess
#' cumulative hazard and so on; exp(coef) is an excess hazard ratio (on the
#' `"odds"` scale an excess odds ratio). `$relative` is `TRUE` for such fits.
#'
#' @section Life tables:
#' Instead of `bhazard`, give a life table as `ratetable` (a
#' [survival::ratetable] such as [survival::survexp.us] or relsurv's
#' `slopop`, or one made from a data frame of rates by [as_ratetable()]) and
#' `rmap`, which maps the variables of `data` onto the table's dimensions
#' as in [survival::survexp()]: a list naming, in the table's own units, the
#' value of each dimension at time 0 of the model's time scale (the start
#' of follow-up, such as the diagnosis, also with delayed entry):
#' `rmap = list(age = age * 365.241, year = diagdate, sex = sex)` for age in
#' years and a [Date] of diagnosis. A dimension that `rmap` does not name is
#' taken from the variable of its name, as survexp() does. `rmap` may also
#' be a list made beforehand and kept in a variable: of names of columns,
#' `list(age = "age_days", year = "diagdate")`, of quoted expressions,
#' `list(age = quote(age * 365.241))`, or a quoted call,
#' `quote(list(age = age * 365.241, year = diagdate))`. Levels of a
#' categorical dimension are matched by label for a factor or text (case and
#' partial matches allowed); a number is matched by label where the table's
#' levels are numbers among which are all the codes of the data (sex coded
#' 0/1 against a table whose levels are "0" and "1", as popEpi's `popmort`),
#' else by its position in the levels, as survexp() matches numbers (1 for
#' "male" and 2 for "female" in [survival::survexp.us]), with a warning
#' where the levels are numbers other than the codes. The expressions are
#' evaluated in `data` like `weights`, with the same `subset` and
#' `na.action`; a missing or infinite value, and a negative age, is an
#' error. The background hazard of each row is then the table's
#' rate at its exit time \eqn{t}: at attained age `age + t` and calendar time
#' `date + t` (the other dimensions fixed), times `ratetable_scale`, the
#' number of the table's time units (days for survival's tables) in one unit
#' of the model's time (365.241 when the model's time is in years). The cell
#' boundaries are those of [survival::survexp()], including the US tables'
#' calendar year that turns at each birthday (type 4); a row whose age or
#' date falls outside the table uses its nearest cell, as survexp() does,
#' and `print()` and `summary()` say how many rows did. The fit keeps the
#' table and the mapped values for the measures of expected survival.
#'
#' @section Cure models:
#' For many cancers the excess mortality falls to zero some years after
#' diagnosis, and a proportion of the patients is "statistically cured".
#' Two models estimate that proportion, usually with `bhazard` or a life
#' table (`ratetable`), in relative survival; without them, as a plateau of
#' all-cause survival:
#' \describe{
#' \item{`cure = TRUE` (non-mixture)}{The flexible parametric cure model of
#'   Andersson et al. (2011), as `stpm2(cure = TRUE)` of rstpm2 and Stata's
#'   `stpm2, cure` fit it: on the hazard scale, the baseline spline and the
#'   spline of every time-varying effect are constrained to be constant in
#'   log time from the last knot on (the restricted cubic spline of
#'   \eqn{-\log t} on the knots in reversed order, without its linear
#'   column: `df` columns, one per interior knot). So the log cumulative
#'   (excess) hazard is constant and the (excess) hazard exactly 0 from the
#'   last knot on, and a row's cure proportion is \eqn{\pi = \exp(-\exp(\eta_\infty))},
#'   with \eqn{\eta_\infty = \gamma_0 + z'\beta} its linear predictor
#'   there. The default interior knots are the `df - 1` of the knot rule and
#'   one at the 95th centile of the log event times, as rstpm2 and Stata
#'   place them; with `knots`, `df` is the number of interior knots. The
#'   upper boundary knot is the last event time, where that event has only
#'   its background hazard; without one it is the largest exit time,
#'   which must come after every event (else give `bknots`). The likelihood
#'   is that of any other fit of the design.}
#' \item{`cure = "mixture"`}{\eqn{S(t) = \pi + (1 - \pi) S_u(t)}, with
#'   \eqn{\mathrm{logit}\,\pi} linear in the covariates of `cure_formula`
#'   (default `~ 1`) and \eqn{S_u}, the survival of the uncured, a
#'   Royston-Parmar model of `formula` on the given scale (`df = 1` on the
#'   hazard scale is the Weibull mixture cure model); `tvc`, weights,
#'   delayed entry, `bhazard`, life tables and clusters apply as for other
#'   fits (frailty terms and interval-censored responses do not). Its
#'   log-likelihood, gradient and Hessian come from [rp_negloglik_mixture()].
#'   The coefficients are those of the uncured model followed by those of
#'   logit \eqn{\pi}, named `"cure:(Intercept)"`, `"cure:age"`, ... (role
#'   `"cure"` in `$basis` and [tidy()][rp_fit-tidiers]). The likelihood is not
#'   concave; the fit starts from the best, by log-likelihood, of a start
#'   from the non-mixture model with the covariates of `cure_formula` and
#'   starts from the marginal survival with several cure proportions.}
#' }
#' [predict()][predict.rp_fit()] and [rp_standardise()] then give the cure
#' proportion (`"cure"`), the survival of the uncured (`"surv_uncured"`),
#' its quantiles (`"quantile_uncured"`) and the probability of cure given
#' survival (`"cure_conditional"`), besides every other type; `summary()`
#' prints the cure proportion of the reference pattern, and `plot()` draws
#' it under the survival curves.
#'
#' @section Robust variance:
#' With `robust = TRUE` or clusters (`cluster`, or a `cluster(id)` term in
#' `formula` as in [survival::coxph()]), `vcov()` is the sandwich
#' \eqn{H^{-1} B H^{-1}}, with \eqn{H} the Hessian of the negative
#' log-likelihood and \eqn{B} the sum over clusters of the outer products of
#' the clusters' summed (weighted) score contributions; without clusters each
#' row is its own cluster. There is no small-sample factor, as in
#' [survival::survreg()] and [survival::coxph()]. Without case weights this
#' is the robust variance of [survival::survreg()]. With case weights it is
#' the robust variance of [survival::coxph()]: each row's score enters
#' \eqn{B} multiplied by its weight. [survival::survreg()] leaves the
#' weights out of the scores of its sandwich, so its robust standard errors
#' of a weighted fit differ from these. The model-based variance stays in
#' `$naive.var`. Clusters make `robust` default to `TRUE`. Rows of weight
#' zero add nothing to \eqn{B}, and `$clusters` counts the observations or
#' clusters of positive weight. The clusters' summed scores add up to the
#' gradient, which is zero at the estimates, so \eqn{B} has rank at most
#' the number of clusters less one: a single cluster gives robust standard
#' errors that are zero up to rounding, and fewer clusters than
#' coefficients a singular variance; both give a warning.
#'
#' @section Interval censoring:
#' A response `Surv(l, r, type = "interval2")` gives for each row an
#' interval in which its event happened: `NA` for `l` (or `l = 0`) means
#' left-censored (an event before `r`), `NA` for `r` right-censored at `l`,
#' `l == r` an exact event time; `Surv(time, time2, event, type =
#' "interval")` and `Surv(time, event, type = "left")` are read as
#' [survival::Surv()] defines them. Such rows can be mixed in one fit. An
#' interval-censored row contributes \eqn{\log\{S(l) - S(r)\}} (computed on
#' the log scale, stably in the tails), a left-censored one
#' \eqn{\log\{1 - S(r)\}}, the others as above; see
#' [rp_negloglik_interval()]. An interval narrower than `1e-5` on the log
#' scale (\eqn{r < l (1 + 10^{-5})}, such as one whose ends differ only by
#' rounding) contributes the density at its geometric midpoint
#' \eqn{m = \sqrt{l r}} times its width, \eqn{f(m)\, m \log(r/l)}, the
#' probability of the interval to about `1e-11` relative, which the
#' difference of two nearly equal survival probabilities would lose to
#' rounding; it is counted as exact in `$interval` and `$events`.
#' `entry` gives delayed entry: the likelihood
#' is then conditional on survival to entry, which must not be later than
#' the start of a row's interval (a left-censored row is then an event
#' between entry and `r`). The default knots are placed as described under
#' Knots, at the quantiles of the exact event times and of the midpoints
#' \eqn{(l + r)/2} of the intervals (from entry, or 0, to `r` for
#' left-censored rows), the boundary knots at the smallest and largest of
#' them. The fit starts from the model linear in log time (Weibull,
#' log-logistic or log-normal, `df = 1`) with the covariates, fitted to the
#' same data from a Nelson-Aalen estimate of the data with each interval
#' replaced by its midpoint. `$events` counts the exact, interval- and
#' left-censored rows, `$interval` each kind; `loglik_logtime` adds the log
#' times of the exact events only, since the probability of an interval
#' does not depend on the time scale. A life table (`ratetable` and
#' `rmap`, see Life tables) makes the model an excess-hazard model for such
#' data: each row's probability is then that of the total survival
#' \eqn{S^*(t) R(t)}, with \eqn{S^*} the expected survival from the table
#' along the row's own attained age and calendar time and \eqn{R} the
#' model's net survival, conditional on survival to entry \eqn{e}: an
#' interval row contributes \eqn{\log[\{S^*(l) R(l) - S^*(r) R(r)\} /
#' \{S^*(e) R(e)\}]}, a left-censored one \eqn{\log\{1 - S^*(r) R(r) /
#' (S^*(e) R(e))\}}, an exact event \eqn{\log[\{h^*(t) + h(t)\} S^*(t)
#' R(t) / \{S^*(e) R(e)\}]} and a right-censored row \eqn{\log\{S^*(t)
#' R(t) / (S^*(e) R(e))\}}. The fit walks the table from entry to both ends
#' of each interval. As for exact data, the expected cumulative hazard from
#' entry to the start of each row's interval (to its time for exact and
#' right-censored rows, 0 for left-censored rows), a constant, is left out
#' of the log-likelihood; only the total survival must fall, so the net
#' survival may rise across an interval where the expected survival falls
#' by more; `$bhazard` holds the expected hazard of the exact events (0 on
#' the other rows). `predict()`, the registry measures and [rp_standardise()] then
#' work as for any excess-hazard fit with a table; of the residuals, the
#' `"score"` and `"dfbeta"` ones. `bhazard` (a hazard at one time, where an
#' interval needs the expected survival at both of its ends) and a
#' `frailty()` term cannot be used with such data; weights, `tvc`, the
#' scales and the robust variance can. [interval_turnbull()] gives the
#' non-parametric (Turnbull) estimate to compare the fit with.
#'
#' @section Shared frailty:
#' A term `frailty(id)` (as in [survival::coxph()]; also written
#' `frailty(id, distribution = "gaussian")`, `frailty.gamma(id)` or
#' `frailty.gaussian(id)`) makes the rows of each cluster `id` share an
#' unobserved frailty that multiplies their hazard: with `"gamma"`
#' (default) a gamma-distributed \eqn{Z} with mean 1 and variance
#' \eqn{\theta}, with `"gaussian"` \eqn{e^b} for a normal random intercept
#' \eqn{b \sim N(0, \theta)} on the log-hazard scale. The coefficients are
#' then conditional on the frailty (hazard ratios within a cluster). The
#' likelihood is marginal over the frailty: for the gamma frailty in closed
#' form, for the gaussian one by adaptive Gauss-Hermite quadrature with
#' `rp_control(frailty_nodes =)` nodes (default 64; doubling them changed
#' the log-likelihood of the test data by less than `1e-6`); see
#' [rp_negloglik_frailty()]. \eqn{\log\theta} is estimated with the
#' coefficients, and `$frailty` holds the estimate, its standard error and
#' the variance matrix of all the estimates (`vcov()` gives the
#' coefficients' part), with the likelihood-ratio test against the model
#' without frailty: as \eqn{\theta = 0} lies on the boundary, its p-value
#' is from a 50:50 mixture of \eqn{\chi^2_0} and \eqn{\chi^2_1}. When the
#' log-likelihood does not rise from \eqn{\theta = 0} (and no variance
#' between 0.01 and 2 improves on it), or the estimate falls below
#' `1e-6`, the variance is reported as 0, at the boundary, with the
#' coefficients of the model without frailty. Frailty models need the
#' hazard scale and cannot be combined with clusters or a robust variance
#' (the frailty models the correlation within clusters), nor with cure
#' models or interval-censored data. Case `weights` must be equal within
#' each cluster.
#'
#' With a background hazard (`bhazard`, or a life table through `ratetable`
#' and `rmap`) the frailty multiplies the excess hazard: given its
#' cluster's frailty \eqn{Z}, row \eqn{i} has the hazard \eqn{h^*_i +
#' Z h_i(t)}, and a cluster contributes the log of
#' \eqn{E[\prod_i (h^*_i + Z h_i)^{d_i} e^{-Z A}]} (\eqn{A} the sum of
#' its excess cumulative hazards), less the entry term below; the expected
#' cumulative hazard is left out, as for other relative-survival fits. The
#' expectation is computed exactly: the product is expanded over the ways
#' the cluster's events split into background and excess deaths, each
#' term a moment \eqn{E[Z^k e^{-Z A}]}, in closed form for the gamma
#' frailty and by the quadrature above for the gaussian one; the cost
#' grows with the square of the number of events with \eqn{h^* > 0} in a
#' cluster. Every event must have a positive excess hazard (\eqn{h^* +
#' Z h} must be positive for every frailty). As the variance goes to 0 the
#' likelihood becomes that of the fit without frailty, which the
#' likelihood-ratio test compares with. `predict()` then gives net survival
#' and the excess hazard, conditional (frailty 1) or marginal over the
#' frailty; the registry measures of `predict()` and [rp_standardise()]
#' are those of a cluster with frailty 1 (`frailty = "conditional"`). With delayed entry the
#' likelihood is conditional on the survival of every row of a cluster to
#' its entry time, as in the literature on left-truncated shared frailty
#' models (e.g. Rondeau et al. 2012, van den Berg and Drepper 2016): the frailty
#' distribution is that of the clusters at time 0, and a cluster enters the
#' data only because all of its rows survived to their entry times.
#' [frailty_marginal()] turns conditional predictions into marginal ones.
#'
#' @section Special terms:
#' A `cluster(id)` term gives the clusters of a robust variance (see above)
#' and is not part of the design; a `frailty(id)` term gives the clusters of
#' a shared frailty (see above). survival's `strata()`,
#' `tt()`, `pspline()` and `ridge()` terms are refused (variables of those
#' names, and of the name `cluster`, are ordinary covariates). A baseline
#' spline per stratum is a time-varying effect of the stratum: the stratum
#' as a factor in `formula` and in `tvc`, `~ x + g` with
#' `tvc = list(g = 3)`, which gives each level of `g` its own spline in log
#' time. When the `tvc` degrees of freedom equal `df`, every stratum has a
#' full spline of its own on the common knots.
#'
#' @section What combines with what:
#' Each kind of model (its response and its `cure` or `frailty()` term)
#' takes these options; "no" cells are refused with a message that names
#' both parts. Case weights, delayed entry (`entry` or
#' `Surv(start, stop, event)`) and `tvc` work with every kind.
#'
#' | model | life table / `bhazard` | `scale` odds, normal | robust or cluster variance | registry measures |
#' |---|---|---|---|---|
#' | ordinary | both | yes | yes | yes |
#' | non-mixture cure (`cure = TRUE`) | both | no (hazard scale) | yes | yes |
#' | mixture cure (`cure = "mixture"`) | both | yes | yes | yes |
#' | interval-censored | life table (S* at both ends); `bhazard` no | yes | yes | yes |
#' | shared frailty | both (the frailty multiplies the excess hazard) | no (hazard scale) | no (the frailty models the clusters) | of frailty 1 (`frailty = "conditional"`) |
#'
#' A frailty model's weights must be equal within a cluster. Cure models
#' take neither an interval-censored response nor a frailty, and a
#' frailty cannot be combined with an interval-censored response. Every
#' cell is held by a test of the fit against a likelihood or integral
#' written independently in R (the marginal likelihood by `integrate()`,
#' the life table by [survival::survexp()], the robust variance as the
#' sandwich of numerical scores), or of the refusal.
#'
#' @section Threads:
#' The likelihood is summed over observations in parallel with RcppParallel.
#' `threads` (by default `getOption("tavrel.threads")`; when that is unset
#' too, RcppParallel's own setting, see [RcppParallel::setThreadOptions()])
#' applies to this fit only: the environment variable
#' `RCPP_PARALLEL_NUM_THREADS` is set for the duration of the call and
#' restored afterwards, also on error. Small data sets are summed on one
#' thread whatever `threads` says. [rp_threads()] describes the policy.
#'
#' @section Progress:
#' A fit expected to take longer than about two seconds (from the numbers
#' of rows and coefficients, the scale and the threads) shows a progress
#' bar of the cli package in an interactive session: the step of the fit
#' (the model frame, the knots, the design, each evaluation of the
#' likelihood, the variance) and the time so far. `options(tavrel.progress
#' = FALSE)` turns it off, `TRUE` shows it in non-interactive sessions too,
#' and a number `s` shows it in any session for fits expected to take
#' longer than `s` seconds. cli's options apply as well: the bar
#' appears only once the fit has run for `getOption("cli.progress_show_after",
#' 2)` seconds, so `options(cli.progress_show_after = Inf)` silences it.
#' [rp_fitter()] shows the same bar.
#'
#' @param formula A formula with a [survival::Surv()] response of type
#'   `"right"`, `Surv(time, event)`, or `"counting"`, `Surv(start, stop,
#'   event)` for delayed entry (left truncation; `start = 0` means no delayed
#'   entry), or interval-censored, `Surv(l, r, type = "interval2")` (see
#'   Interval censoring), and covariates on the right as for [stats::glm()]:
#'   factors, interactions, transformations; optionally a `frailty()` term
#'   (see Shared frailty). The model always has an intercept.
#' @param data A data frame in which to find the variables of `formula`;
#'   by default the environment of `formula`.
#' @param df Degrees of freedom of the baseline spline, a whole number of at
#'   least 1 (default 3, two interior knots). When `knots` is given, `df`
#'   is `length(knots) + 1` and need not be given (a different value is an
#'   error).
#' @param knots Interior knots on the log-time scale (`log()` of the times),
#'   in increasing order, strictly between the boundary knots; `numeric(0)`
#'   for none. Default: chosen by the knot rule. A `df` too large for the
#'   data (knots that coincide or lie too close together) is an error that
#'   names the largest `df` that works.
#' @param bknots Two boundary knots on the log-time scale. Default: the
#'   smallest and the largest log event time.
#' @param scale Link scale: `"hazard"` (default), `"odds"` or `"normal"`.
#' @param tvc Time-varying effects: `NULL` (default, none) or a named list
#'   of degrees of freedom, one per covariate column or term, e.g.
#'   `list(x = 2)`.
#' @param weights Optional case weights, finite and non-negative, not all
#'   zero; evaluated in `data` like `subset` (see Case weights).
#' @param bhazard Optional expected (background) hazard at each row's exit
#'   time, evaluated in `data`; it makes the model an excess-hazard
#'   (relative survival) model (see Relative survival).
#' @param cluster Optional cluster identifiers (any vector without missing
#'   values), evaluated in `data`, for a cluster-robust variance; or give a
#'   `cluster(id)` term in `formula`.
#' @param robust `TRUE` for the robust (sandwich) variance; by default `TRUE`
#'   when there are clusters, else `FALSE`.
#' @param entry Optional delayed-entry (left-truncation) times, 0 for rows
#'   without delayed entry, evaluated in `data`: for interval-censored and
#'   right-censored responses (a `Surv(start, stop, event)` response has its
#'   own). The likelihood is conditional on survival to entry.
#' @param subset,na.action As for [stats::glm()]: an optional vector
#'   selecting rows, and a function for missing values (default
#'   `getOption("na.action")`, usually [stats::na.omit()]; with
#'   [stats::na.exclude()], `predict()` of the fitted rows gives `NA` for the
#'   rows left out).
#' @param init Optional starting values, one per coefficient of the design
#'   (in the order of `coef()` of the fit; named or not). Default: automatic.
#' @param control Settings of the optimiser and the knot rule, from
#'   [rp_control()].
#' @param threads Number of threads for this fit: `NULL` (default) for
#'   `getOption("tavrel.threads")`, else RcppParallel's setting.
#' @param model If `TRUE` (default), keep the model frame in the fit
#'   (`$model`), as [survival::coxph()] and [stats::glm()] do. The methods
#'   that work on the fitted rows without `newdata` (`predict()`, `plot()`,
#'   [rp_standardise()], `residuals()`, `augment()`) read it, so they give
#'   the same numbers after the data of the call have changed or gone. With
#'   `model = FALSE` they need `newdata` (residuals need `x = TRUE`).
#' @param x If `TRUE`, keep the covariate matrix (the model matrix without
#'   the intercept) of the fitted rows in the fit (`$x`); default `FALSE`.
#' @param ratetable Optional life table, a [survival::ratetable] object (see
#'   [as_ratetable()] for a data frame of rates), from which the background
#'   hazard of each row is taken; not together with `bhazard` (see Life
#'   tables).
#' @param rmap With `ratetable`, a list naming the variables (expressions
#'   evaluated in `data`) that give each dimension of the table at time 0,
#'   in the table's units, as for [survival::survexp()], e.g.
#'   `list(age = age * 365.241, year = diagdate, sex = sex)`; or such a list
#'   made beforehand, of column names (`list(age = "age_days", year =
#'   "diagdate")`) or quoted expressions (see Life tables).
#' @param ratetable_scale The number of the table's time units in one unit
#'   of the model's time: 365.241 (default) for a model in years and a table
#'   in days, 1 for a model in days.
#' @param cure `FALSE` (default) for no cure model, `TRUE` (or
#'   `"nonmixture"`) for the non-mixture cure model, `"mixture"` for the
#'   mixture cure model; see Cure models.
#' @param cure_formula For `cure = "mixture"`, a one-sided formula of the
#'   covariates of the logit of the cure proportion, such as `~ age +
#'   stage`, evaluated in `data` like `formula`; default `~ 1`.
#' @return An object of class `"rp_fit"`, a list with
#'   \describe{
#'   \item{`coefficients`}{Named estimates: `"(Intercept)"`, `"rcs1"`, ...,
#'     the covariate columns, then the time-varying terms `"x:rcs1"`, ....}
#'   \item{`var`}{Their variance matrix (`NA` when the Hessian is not
#'     positive definite): the robust one when `robust`, else `naive.var`.}
#'   \item{`naive.var`}{The model-based variance, the inverse of the Hessian
#'     of the negative log-likelihood.}
#'   \item{`robust`, `clusters`}{Whether `var` is the robust variance, and
#'     the number of clusters (rows without `cluster`) it sums over.}
#'   \item{`weights`, `bhazard`, `cluster`}{The case weights as given (or
#'     `NULL`), the background hazard as used (0 on censored rows; `NULL`
#'     without), the cluster identifiers (or `NULL`), one per row of `y`.}
#'   \item{`relative`}{`TRUE` for an excess-hazard model (`bhazard` or
#'     `ratetable` given).}
#'   \item{`ratetable`, `rmap`, `rmap_data`, `ratetable_scale`,
#'     `ratetable_outside`}{With a life table only: the table as given, the
#'     `rmap` expressions (completed by the dimensions it left out), a data
#'     frame of their values with one column per dimension and one row per
#'     row of `y`, the scale, and a list with the number of rows outside the
#'     table's range (`rows`) and those outside each continuous dimension
#'     (`by_dim`).}
#'   \item{`scores`}{With a robust variance, the matrix of the rows'
#'     weighted score contributions to the log-likelihood at the estimates
#'     (one row per row of `y`), else `NULL`.}
#'   \item{`loglik`}{The maximised log-likelihood on the time scale (the sum
#'     of log densities and log survival probabilities of the times, as
#'     `flexsurv` and `rstpm2` report it).}
#'   \item{`loglik_logtime`}{The same on the log-time scale, `loglik` plus
#'     the sum of the log event times, as Stata's `stpm2` reports it.}
#'   \item{`knots`, `tvc_knots`}{Knots on the log-time scale, boundaries
#'     included, of the baseline spline and of each time-varying effect.}
#'   \item{`basis`}{The description of the design columns (class
#'     `"rp_basis"`): the knots, the covariate columns, and each column's
#'     name, role (`"intercept"`, `"spline"`, `"covariate"`, `"tvc"`) and,
#'     for a time-varying column, the covariate it belongs to.}
#'   \item{`scale`, `df`, `n`, `events`}{The link scale, the spline degrees of
#'     freedom, the numbers of observations and of events (of positive
#'     weight).}
#'   \item{`call`, `formula`, `terms`, `xlevels`, `contrasts`,
#'     `na.action`}{As in [stats::glm()] objects.}
#'   \item{`convergence`}{A list with `code` (0 converged, 1 iteration limit,
#'     2 other failure), `message`, `iterations` and `max_abs_gradient` (the
#'     largest absolute element of the gradient of the negative
#'     log-likelihood at the estimates), and `hessian` (`TRUE` when the
#'     Hessian is positive definite), `infinite` (the names of the
#'     coefficients whose estimates may be infinite), `undefined` (the
#'     number of rows whose log-likelihood contribution is undefined at the
#'     estimates, 0 for a valid fit) and `negative_excess` (in an
#'     excess-hazard fit, the number of events of positive weight at which
#'     the fitted excess hazard is not positive, \eqn{\eta' \le 0}; 0 in
#'     other fits).}
#'   \item{`evaluations`}{The number of likelihood evaluations of the fit.}
#'   \item{`time_range`, `last_event`}{The range of the observed exit
#'     times and the last event time (of positive weight), beyond which
#'     predictions extrapolate the spline.}
#'   \item{`y`}{The `Surv` response.}
#'   \item{`model`, `x`}{The model frame (`NULL` with `model = FALSE`) and
#'     the covariate matrix (`NULL` unless `x = TRUE`).}
#'   \item{`entry`}{The entry times (0 without delayed entry) when some row
#'     has delayed entry, else `NULL`.}
#'   \item{`interval`}{For an interval-censored response, the numbers of
#'     exact, interval-censored, left-censored and right-censored rows (of
#'     positive weight), else `NULL`.}
#'   \item{`frailty`}{For a frailty model, a list with `distribution`,
#'     `variance` (\eqn{\theta}), `log_variance` and its standard error
#'     `se`, `var` (the variance matrix of the coefficients and the log
#'     variance), `boundary` (`TRUE` when the estimate is 0), `lrt` (the
#'     likelihood-ratio statistic against the model without frailty and its
#'     p-value), `loglik_null` (that model's log-likelihood), `score_zero`
#'     (the derivative of the log-likelihood in \eqn{\theta} at 0),
#'     `clusters` (their number), `nodes` (gaussian) and `id` (the cluster of
#'     each row); else `NULL`. `logLik()` counts the variance among the
#'     parameters.}
#'   \item{`cure`}{For a cure model, a list with `type` (`"nonmixture"` or
#'     `"mixture"`) and, for the mixture model, the `formula`, `terms` and
#'     `contrasts` of the cure proportion; `NULL` otherwise. A mixture fit
#'     also keeps `frame_terms`, the terms of all its covariates.}
#'   \item{`family`}{The name of the model's family, the kind of model
#'     that fitted it: `"ordinary"`, `"nonmixture"`, `"mixture"`,
#'     `"interval"` or `"frailty"` (see What combines with what).}
#'   }
#' @references Rondeau V, Mazroui Y, Gonzalez JR (2012). frailtypack: an R package for
#'   the analysis of correlated survival data with frailty models using
#'   penalized likelihood estimation or parametrical estimation. *Journal of
#'   Statistical Software* 47(4).
#'
#'   Andersson TM-L, Dickman PW, Eloranta S, Lambert PC (2011).
#'   Estimating and modelling cure in population-based cancer studies
#'   within the framework of flexible parametric survival models. *BMC
#'   Medical Research Methodology* 11, 96.
#'
#'   Royston P, Parmar MKB (2002). Flexible parametric
#'   proportional-hazards and proportional-odds models for censored survival
#'   data, with application to prognostic modelling and estimation of
#'   treatment effects. *Statistics in Medicine* 21, 2175-2197.
#'
#'   Self SG, Liang KY (1987). Asymptotic properties of maximum likelihood
#'   estimators and likelihood ratio tests under nonstandard conditions.
#'   *Journal of the American Statistical Association* 82, 605-610.
#'
#'   van den Berg GJ, Drepper B (2016). Inference for shared-frailty survival
#'   models with left-truncated data. *Econometric Reviews* 35, 1075-1098.
#' @seealso [rp_control()]; [summary.rp_fit()] and the other methods;
#'   [rp_fitter()] for design matrices; [rp_negloglik()] for the objective; [survival::survreg()] fits the
#'   `df = 1` models.
#' @examples
#' library(survival)
#' fit <- rp_fit(Surv(time, status) ~ age + sex, data = lung, df = 3,
#'               threads = 1)
#' fit
#' summary(fit)
#'
#' # Weibull model: the same log-likelihood as survreg()
#' wei <- rp_fit(Surv(time, status) ~ age + sex, data = lung, df = 1,
#'               threads = 1)
#' c(logLik(wei), logLik(survreg(Surv(time, status) ~ age + sex, data = lung)))
#' anova(wei, fit)
#'
#' # Standard errors robust to correlation within institutions
#' rp_fit(Surv(time, status) ~ age + sex + cluster(inst),
#'        data = subset(lung, !is.na(inst)), threads = 1)
#'
#' # Relative survival: an excess-hazard model. The expected hazard per day
#' # here is made up (1% a year at age 60, rising 9% a year of age); in
#' # practice it comes from a life table at each patient's age, sex and
#' # calendar year at exit.
#' lung$exp_haz <- 0.01 / 365.25 *
#'   exp(0.09 * (lung$age - 60 + lung$time / 365.25))
#' rel <- rp_fit(Surv(time, status) ~ sex, data = lung, bhazard = exp_haz,
#'               threads = 1)
#' summary(rel)
#'
#' # The same with the US life table: the rate of each patient's age, sex
#' # (1 male, 2 female, the table's order) and date at exit, for diagnoses
#' # assumed in mid-1975. Time is in days, as in the table: scale 1.
#' lung$dx <- as.Date("1975-07-01")
#' rp_fit(Surv(time, status) ~ sex, data = lung,
#'        ratetable = survival::survexp.us,
#'        rmap = list(age = age * 365.25, sex = sex, year = dx),
#'        ratetable_scale = 1, threads = 1)
#' # Interval-censored times: an event known only to lie between two visits
#' # (simulated; NA for r is right-censored at the last visit).
#' set.seed(1)
#' n <- 200
#' x <- rbinom(n, 1, 0.5)
#' t <- rweibull(n, 1.5, 8 * exp(-0.4 * x))
#' visit <- cbind(0, t(apply(matrix(runif(4 * n, 1, 4), n), 1, cumsum)))
#' k <- rowSums(visit < t)
#' ic <- data.frame(l = visit[cbind(1:n, k)],
#'                  r = ifelse(k < 5, visit[cbind(1:n, pmin(k + 1, 5))], NA), x = x)
#' rp_fit(Surv(l, r, type = "interval2") ~ x, data = ic, df = 2, threads = 1)
#'
#' # A shared gamma frailty of the rats of each litter
#' rp_fit(Surv(time, status) ~ rx + frailty(litter), data = rats, df = 1,
#'        threads = 1)
#'
#' # Cure models of the deaths of the colon cancer trial, with a made-up
#' # expected hazard per year: the proportion cured, whose excess hazard is
#' # 0 from the last knot on (non-mixture), and a mixture model with the
#' # number of positive lymph nodes in the cure proportion
#' cd <- subset(colon, etype == 2)
#' cd$years <- cd$time / 365.25
#' cd$exp_haz <- 0.005 * exp(0.08 * (cd$age - 60 + cd$years))
#' cured <- rp_fit(Surv(years, status) ~ rx + nodes, data = cd,
#'                 bhazard = exp_haz, cure = TRUE, threads = 1)
#' predict(cured, data.frame(rx = levels(cd$rx), nodes = 3), type = "cure",
#'         times = 1, se.fit = TRUE)
#' mix <- rp_fit(Surv(years, status) ~ rx, data = cd, bhazard = exp_haz,
#'               cure = "mixture", cure_formula = ~ rx + nodes, threads = 1)
#' summary(mix)
#' plot(mix, newdata = data.frame(rx = c("Obs", "Lev+5FU"), nodes = 3))
#'
#' # Proportional odds, a time-varying effect of age, Stata's knot rule
#' rp_fit(Surv(time, status) ~ age + sex, data = lung, scale = "odds",
#'        tvc = list(age = 1), control = rp_control(knot_rule = "stata"),
#'        threads = 1)
#' @export
rp_fit <- function(formula, data, df = 3, knots = NULL, bknots = NULL,
                   scale = c("hazard", "odds", "normal"), tvc = NULL,
                   subset, weights, bhazard, cluster, robust = FALSE, entry,
                   na.action, init = NULL, control = rp_control(),
                   threads = NULL, ratetable = NULL, rmap,
                   ratetable_scale = 365.241, model = TRUE, x = FALSE, cure = FALSE,
                   cure_formula = NULL) {
  call <- match.call()
  scale <- scale_names[scale_code(scale) + 1L]
  check_control(control)
  threads <- resolve_threads(threads)
  cure <- check_cure(cure, cure_formula, scale)
  tvc <- check_tvc(tvc)
  if (!missing(robust)) check_flag(robust, "robust")
  check_flag(model, "model")
  check_flag(x, "x")
  specials <- formula_specials(if (!missing(formula)) formula, !missing(cluster))
  fr <- specials$frailty
  cluster_term <- specials$cluster_term
  # The family of the model, from `cure` and the frailty() term, refuses
  # the options it cannot take before the data are read; an
  # interval-censored response, known from the model frame, chooses again.
  opts <- list(scale = scale, cure = cure$kind, frailty = !is.null(fr), interval = FALSE,
               bhazard = !missing(bhazard), ratetable = !is.null(ratetable),
               cluster = cluster_term || !missing(cluster),
               robust = !missing(robust) && isTRUE(robust))
  fam <- fit_family(opts)
  # The family's spline says how the knots relate to `df`.
  knot_args <- check_knot_args(df, knots, bknots, df_given = !missing(df),
                               cure = fam$spline == "cure")

  life <- check_life_table(ratetable, call$rmap, ratetable_scale, !missing(bhazard),
                           !missing(rmap), !missing(ratetable_scale), parent.frame())
  # A bar for a long fit (see progress.R), from the rows of `data` while
  # the model frame is built.
  bar <- fit_progress(expected_fit_seconds(data_rows(call$data, parent.frame()),
                                           knot_args$df + 5, scale, threads),
                      "the model frame")
  caller <- parent.frame()
  formula_env <- if (!missing(formula)) environment(formula)
  data_given <- !missing(data)
  frame <- withCallingHandlers(
    rp_model_frame(call, formula, fr, cure,
                   if (missing(na.action)) getOption("na.action") else na.action,
                   caller, cluster_term, life$rmap),
    # An rmap variable that is nowhere: say so rather than "object not found".
    error = function(e) {
      if (is.null(life)) return()
      rmap_frame_error(life, if (data_given) tryCatch(data, error = function(e) NULL),
                       formula_env %||% caller)
    })
  mf <- frame$mf
  cure <- frame$cure
  resp <- frame_response(mf)
  n <- length(resp$stop)
  interval <- isTRUE(resp$interval)
  if (interval) fam <- fit_family(utils::modifyList(opts, list(interval = TRUE)))
  cases <- frame_case_columns(mf, resp, life, !is.null(fr), cluster_term,
                              frame$cluster, threads)
  weights <- cases$weights
  life <- cases$life
  bhazard <- cases$bhazard
  frailty_id <- cases$frailty_id
  cluster <- cases$cluster
  # The family's rule for the case weights (one per cluster of a frailty).
  fam$check(c(opts, list(weights = weights, frailty_id = frailty_id)))
  robust <- resolve_robust(robust, missing(robust), cluster)
  covs <- frame_covariates(mf)
  kept <- list(model = if (model) mf, x = if (x) as_covariate_matrix(covs$Z, n))
  mf <- frame <- NULL
  logt <- log(resp$stop)
  # resp$start is NULL for right-censored data.
  delayed <- !is.null(resp$start) && max(resp$start) > 0
  used <- if (is.null(weights)) resp$status > 0 else resp$status > 0 & weights > 0
  # Knots at the event times, or at the midpoints of the intervals.
  knot_logt <- if (interval) interval_knot_logt(resp, weights) else logt[used]
  knot_w <- knot_weights(resp, weights, used, interval)
  tvc <- expand_tvc(tvc, covs$columns, covs$term_columns)
  check_spline_size(knot_args$df, tvc, sum(if (is.null(weights)) n else weights > 0))
  if (is.null(bar)) {
    bar <- fit_progress(expected_fit_seconds(n, knot_args$df + 1 + length(covs$columns),
                                             scale, threads), "the knots")
  } else progress_step(bar, "the knots")
  df_advice <- function(e) {
    spline_df_error(e, basis, knot_logt, logt, knot_args, control$knot_rule, knot_w)
  }
  basis <- NULL
  basis <- tryCatch(
    fit_basis(knot_logt, knot_args, tvc, covs$columns, control$knot_rule,
              logt_max = max(logt), cure = cure, relative = !is.null(bhazard),
              weights = knot_w, spline = fam$spline),
    tavrel_tied_knots = df_advice)
  # Fitters that take design matrices built in R take the entry times as a
  # vector (0 for no delayed entry) and the covariates as a matrix.
  if (fam$matrices) {
    if (is.null(resp$start)) resp$start <- numeric(n)
    covs$Z <- as_covariate_matrix(covs$Z, n)
  }
  fd <- list(basis = basis, logt = logt, resp = resp, Z = covs$Z, delayed = delayed,
             cure = cure, frailty = fr, frailty_id = frailty_id, scale = scale,
             control = control, weights = weights, bhazard = bhazard, cluster = cluster,
             robust = robust, background = life$background, progress = bar)
  init <- if (!is.null(init)) check_init(init, basis$columns) else fam$start(fd)

  fitted <- with_threads(threads, {
    progress_step(bar, "the design")
    design <- fam$design(fd)
    fd$Z <- covs$Z <- NULL
    tryCatch(fit_steps(fam, design, init, fd), tavrel_collinear = df_advice)
  })
  progress_done(bar)
  extras <- c(list(weights = cases$given_weights, bhazard = bhazard, cluster = cluster),
              kept)
  fit <- rp_fit_object(fitted, basis, knot_args$df, scale, resp, covs, call, extras)
  if (!is.null(life)) fit[names(life$fields)] <- life$fields
  fit <- fam$complete(fit, fd)
  fit$family <- fam$name
  fit
}

# The model frame of rp_fit() from its call (with the frailty() term and
# the cure formula's variables), with the cluster() term's column taken
# out (`cluster`) and, for a mixture cure model, the cure part's design.
rp_model_frame <- function(call, formula, fr, cure, na.action, env, cluster_term, rmap) {
  mf <- fit_model_frame(cure_frame_call(if (is.null(fr)) call else frailty_frame_call(call, fr),
                                        formula, cure),
                        na.action, env, cluster_term, rmap)
  cl <- frame_cluster_term(mf)
  mf <- cl$mf
  if (cure$kind == "mixture") {
    cure <- cure_frame(cure, mf, formula)
    attr(mf, "terms") <- cure$main_terms
  }
  list(mf = mf, cluster = cl$cluster, cure = cure)
}

# The checked case columns of the model frame: weights (and those given),
# the background hazard (from the life table, walked here, or the
# `bhazard` column), the frailty's clusters and the robust variance's.
frame_case_columns <- function(mf, resp, life, frailty, cluster_term, term_cluster,
                               threads) {
  n <- length(resp$stop)
  weights <- check_weights(mf[["(weights)"]], n)
  check_events(resp$status, weights)
  life <- fit_life_table(life, mf, resp$stop, threads, if (isTRUE(resp$interval)) resp)
  bhazard <- check_bhazard(if (is.null(life)) mf[["(bhazard)"]] else life$bhazard,
                           resp$status, weights, n)
  list(weights = weights, given_weights = mf[["(weights)"]], life = life,
       bhazard = bhazard,
       frailty_id = if (frailty) check_cluster(mf[["(frailty)"]], n),
       cluster = check_cluster(if (cluster_term) term_cluster else mf[["(cluster)"]], n))
}

# The family that fits a call with the options `opts` (see family_options),
# after its check of them.
fit_family <- function(opts) {
  fam <- rp_family_for(opts[c("cure", "frailty", "interval")])
  fam$check(opts)
  fam
}

# The frailty() and cluster() terms of `formula` (NULL when there is no
# formula yet, which rp_fit() reports later). The model's family checks
# what they combine with.
formula_specials <- function(formula, cluster_given) {
  if (is.null(formula)) return(list(frailty = NULL, cluster_term = FALSE))
  fr <- frailty_term(formula)
  cluster_term <- check_specials(if (is.null(fr)) formula else fr$formula)
  if (cluster_term && cluster_given) {
    stop(paste0("Give the clusters either as a cluster() term in `formula` or ",
                "as `cluster`, not both."), call. = FALSE)
  }
  list(frailty = fr, cluster_term = cluster_term)
}

# --- argument checks --------------------------------------------------------

# Knot arguments: returns list(df, knots, bknots) with knots/bknots NULL when
# the rule chooses them.
check_knot_args <- function(df, knots, bknots, df_given, cure = FALSE) {
  if (!is.null(knots)) {
    if (!is.numeric(knots) || anyNA(knots) || !all(is.finite(knots))) {
      stop(sprintf(paste0("`knots` must be a numeric vector of finite interior ",
                          "knots on the log-time scale, not %s."),
                   describe(knots)), call. = FALSE)
    }
    # The spline of a non-mixture cure model has a column per interior knot.
    knot_df <- length(knots) + if (cure) 0L else 1L
    if (cure && !length(knots)) {
      stop(paste0("The spline of a cure model (cure = TRUE) has one column per ",
                  "interior knot, so `knots` must give at least one."), call. = FALSE)
    }
    if (df_given && (!is.numeric(df) || length(df) != 1L ||
                     !isTRUE(df == knot_df))) {
      stop(sprintf(paste0("`df` (%s) does not match `knots`: %d interior knots ",
                          "give df = %d%s. Give one of the two."),
                   describe(df), length(knots), knot_df,
                   if (cure) " in a cure model" else ""),
           call. = FALSE)
    }
    df <- knot_df
    knots <- as.double(knots)
  } else {
    df <- check_whole(df, "df", 1)
  }
  if (!is.null(bknots)) {
    if (!is.numeric(bknots) || length(bknots) != 2L || !all(is.finite(bknots))) {
      stop(sprintf(paste0("`bknots` must be two finite boundary knots on the ",
                          "log-time scale, not %s."), describe(bknots)),
           call. = FALSE)
    }
    bknots <- as.double(bknots)
  }
  list(df = df, knots = knots, bknots = bknots, cure = cure)
}

check_tvc <- function(tvc) {
  if (is.null(tvc) || length(tvc) == 0L) return(list())
  nm <- names(tvc)
  if (!is.list(tvc) || is.null(nm) || any(nm == "") || anyDuplicated(nm)) {
    stop(sprintf(paste0("`tvc` must be a list of degrees of freedom named by ",
                        "covariate, such as list(age = 2), not %s."),
                 describe(tvc)), call. = FALSE)
  }
  stats::setNames(lapply(nm, function(v) {
    check_whole(tvc[[v]], "tvc", 1, what = sprintf("`tvc$%s`", v))
  }), nm)
}

# A name in `tvc` is a column of the covariate matrix or a term of
# `formula` (a factor, say), which stands for all its columns, each with the
# same degrees of freedom; stpm2 also takes variable names. Names that are
# neither are left for fit_basis() to report.
expand_tvc <- function(tvc, columns, term_columns) {
  out <- list()
  from <- character()
  for (v in names(tvc)) {
    cols <- if (v %in% columns || !length(term_columns[[v]])) v else term_columns[[v]]
    clash <- intersect(cols, names(out))
    if (length(clash)) {
      stop(sprintf(paste0("`tvc` gives the column %s twice (through %s and %s); ",
                          "name it once."), clash[1L], from[clash[1L]], v),
           call. = FALSE)
    }
    out[cols] <- tvc[v]
    from[cols] <- v
  }
  out
}

# `tvc` names checked against the covariate columns, then the knots of the
# baseline and of each time-varying effect, and the design descriptor, with
# the family's `spline`: "rcs", or "cure" (constant in log time from the
# last knot on, cure_basis()), whose interior knots are placed for it and
# whose last knot is cure_upper_knot(). `cure` gives the covariates of a
# mixture's cure proportion.
fit_basis <- function(logt_event, knot_args, tvc, covariates, rule,
                      logt_max = max(logt_event), cure = list(kind = "none"),
                      relative = FALSE, weights = NULL, spline = "rcs") {
  missing_tvc <- setdiff(names(tvc), covariates)
  if (length(missing_tvc)) {
    stop(sprintf(paste0("`tvc` names %s, which is neither a term nor a ",
                        "covariate column of the model; the columns are: %s. ",
                        "Add the covariate to `formula`."),
                 missing_tvc[1L],
                 if (length(covariates)) paste(covariates, collapse = ", ") else "none"),
         call. = FALSE)
  }
  flat <- spline == "cure"
  knots <- make_knots(logt_event, knot_args$df, rule, knot_args$knots,
                      knot_args$bknots,
                      what = if (is.null(knot_args$knots)) "df" else "knots",
                      logt_max = logt_max, cure = flat,
                      upper = cure_upper_knot(spline, relative, logt_max), weights = weights)
  tvc_knots <- lapply(stats::setNames(nm = names(tvc)), function(v) {
    make_knots(logt_event, tvc[[v]], rule, NULL, knots[c(1L, length(knots))],
               what = sprintf("tvc$%s", v), logt_max = logt_max, cure = flat,
               weights = weights)
  })
  rp_basis(knots, tvc_knots, covariates, spline = spline,
           cure_covariates = cure$covariates)
}

# A spline of df degrees of freedom has df columns (and the design an
# intercept), which n observations can determine only when df < n. A larger
# df is refused before its knots are computed: a df of a billion would
# otherwise ask for a billion quantiles.
check_spline_size <- function(df, tvc, n) {
  sizes <- c(df = df, unlist(tvc))
  names(sizes)[-1L] <- sprintf("tvc$%s", names(tvc))
  big <- which(sizes >= n)
  if (!length(big)) return(invisible())
  stop(sprintf(paste0("`%s = %d` is too large: a spline of %d degrees of freedom ",
                      "needs more than %d observations (of positive weight), ",
                      "and there are %d."),
               names(sizes)[big[1L]], sizes[[big[1L]]], sizes[[big[1L]]],
               sizes[[big[1L]]], n), call. = FALSE)
}

# A spline with too many degrees of freedom for the data shows as tied
# knots (quantiles of tied event times coincide) or as collinear spline
# columns (knots so close together that the truncated-power columns are
# numerically dependent). For the baseline spline with knots from the rule,
# say which df is the largest that works: the largest with distinct knots
# and spline columns the fitter accepts, at all exit times. `e` is the
# classed condition of make_knots() or conditioning(); `basis` is NULL when
# the knots failed.
spline_df_error <- function(e, basis, logt_event, logt, knot_args, rule, weights = NULL) {
  cols <- e$columns
  tvc <- if (is.null(basis)) character() else {
    unique(stats::na.omit(basis$tvc_of[basis$columns %in% cols]))
  }
  baseline <- if (inherits(e, "tavrel_tied_knots")) {
    identical(e$what, "df")
  } else any(basis$role[basis$columns %in% cols] == "spline")
  if (inherits(e, "tavrel_collinear") && !baseline && length(tvc)) {
    stop(sprintf(paste0("The time-varying effect of %s is collinear with the ",
                        "other columns (%s): reduce `tvc$%s`."), tvc[1L],
                 paste(cols, collapse = ", "), tvc[1L]), call. = FALSE)
  }
  if (!baseline) stop(e)
  if (!is.null(knot_args$knots)) {
    stop(sprintf(paste0("The spline columns are collinear (%s): the knots ",
                        "%s are too close together for these data. Give ",
                        "fewer knots, further apart."),
                 paste(cols, collapse = ", "),
                 paste(format(knot_args$knots, digits = 4), collapse = ", ")),
         call. = FALSE)
  }
  works <- function(d) {
    kind <- if (isTRUE(knot_args$cure)) "cure" else "rcs"
    k <- tryCatch(make_knots(logt_event, d, rule, NULL, knot_args$bknots,
                             cure = isTRUE(knot_args$cure),
                             upper = if (is.null(basis)) NULL else basis$knots[length(basis$knots)],
                             weights = weights),
                  error = function(e) NULL)
    !is.null(k) && !inherits(tryCatch(conditioning(cbind(1, spline_basis(kind, logt, k))),
                                      error = function(e) e), "error")
  }
  df <- knot_args$df
  # The collinearity may come from the covariates after all.
  if (inherits(e, "tavrel_collinear") && works(df)) stop(e)
  distinct <- length(unique(logt_event))
  lo <- 0L
  hi <- min(df, distinct) - 1L
  # Largest working df by bisection: more knots from the same quantile rule
  # only bring them closer together.
  while (lo < hi) {
    mid <- (lo + hi + 1L) %/% 2L
    if (mid >= 1L && works(mid)) lo <- mid else hi <- mid - 1L
  }
  stop(sprintf(paste0("`df = %d` is too large for these data: with %d distinct ",
                      "event times, the knots at the quantiles of the log event ",
                      "times %s. %s"), df, distinct,
               if (inherits(e, "tavrel_tied_knots")) "coincide" else
                 "lie so close together that the spline columns are collinear",
               if (lo >= 1L) sprintf(paste0("The largest df that works is %d; ",
                                            "or give the interior knots with ",
                                            "`knots`."), lo)
               else "Give the interior knots with `knots`."),
       call. = FALSE)
}

# User starting values in the order of the design columns.
check_init <- function(init, cols) {
  p <- length(cols)
  if (!is.numeric(init) || length(init) != p || !all(is.finite(init))) {
    stop(sprintf(paste0("`init` must be %d finite numbers, one per ",
                        "coefficient (%s), not %s."), p,
                 paste(cols, collapse = ", "), describe(init)), call. = FALSE)
  }
  if (!is.null(names(init))) {
    if (!setequal(names(init), cols)) {
      stop(sprintf("The names of `init` must be the coefficient names: %s.",
                   paste(cols, collapse = ", ")), call. = FALSE)
    }
    init <- init[cols]
  }
  unname(as.double(init))
}

# The automatic starts, in the order rp_fitter() tries them: the spline
# fitted to the Nelson-Aalen estimate, then the Weibull-type line, which
# always gives a finite log-likelihood (computed only when it is needed).
start_candidates <- function(basis, logt, entry, event, scale, weights = NULL) {
  na <- marginal_cumhaz(logt, entry, event, weights)
  p <- length(basis$columns)
  kind <- basis$spline %||% "rcs"
  list(spline_start(na, basis$knots, scale, p, "spline", kind),
       function() spline_start(na, basis$knots, scale, p, "weibull", kind))
}

# The fitted object: the fitter's numbers and what prediction, the methods,
# residuals and a sandwich need. `n` and `events` count the rows of positive
# weight, as nobs() of lm() does.
rp_fit_object <- function(fitted, basis, df, scale, resp, covs, call, extras) {
  w <- extras$weights
  ev <- event_sums(resp$status, w, resp$stop, resp$stop)
  structure(list(
    coefficients = fitted$coefficients,
    var = fitted$var,
    naive.var = fitted$naive.var,
    robust = fitted$robust,
    clusters = fitted$clusters,
    loglik = fitted$loglik,
    loglik_logtime = fitted$loglik_logtime,
    knots = basis$knots,
    tvc_knots = basis$tvc_knots,
    basis = basis,
    scale = scale,
    df = df,
    n = if (is.null(w)) length(resp$stop) else sum(w > 0),
    events = as.integer(ev$count),
    relative = !is.null(extras$bhazard),
    weights = w,
    bhazard = extras$bhazard,
    cluster = extras$cluster,
    scores = fitted$scores,
    call = call,
    formula = stats::formula(covs$terms),
    terms = covs$terms,
    xlevels = covs$xlevels,
    contrasts = covs$contrasts,
    na.action = covs$na.action,
    convergence = fitted$convergence,
    evaluations = fitted$evaluations,
    time_range = if (is.null(resp$time_range)) c(min(resp$stop), max(resp$stop)) else
      resp$time_range,
    last_event = ev$last,
    y = resp$y,
    entry = if (any(resp$start > 0)) resp$start else NULL,
    interval = if (isTRUE(resp$interval)) {
      interval_summary(resp$status, if (is.null(w)) rep(TRUE, length(resp$stop)) else w > 0)
    },
    frailty = fitted$frailty,
    model = extras$model,
    x = extras$x
  ), class = "rp_fit")
}
