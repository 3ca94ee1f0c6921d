// The main style sheet: fonts, fixed values and the control kit.
import './fonts.css';
import './base.css';
import '../kit/kit.css';
